/*
 * Converts between lists of strings and comma text, where items are separated by commas or blanks
 * and an item with a blank, quote or comma is quoted with doubled inner quotes. TCommaTextReader
 * walks such text one item per Next call, and ItemsFromCommaText collects them. Also holds ASCII
 * case-insensitive comparison, line splitting on CR, LF or CRLF, and TD7StringList, a
 * vector-backed list saved and loaded as CRLF-ended lines.
 */
#include "common/D7StringList.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "common/crvmUtils.h"

namespace corv {

namespace {

bool NeedsQuotes(std::string_view Item) {
  for (unsigned char c : Item) {
    // Any byte up to 32 (NUL, controls, space) forces quotes, because the reader ends an unquoted
    // item there.
    if (c <= 32 || c == '"' || c == ',') return true;
  }
  return false;
}

bool IsBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

void AppendCommaTextItem(std::string& Out, std::string_view Item) {
  if (!NeedsQuotes(Item)) {
    Out.append(Item);
    return;
  }
  // Each quote is written twice. Example: a"b becomes "a""b".
  Out += '"';
  for (;;) {
    const std::size_t quote = Item.find('"');
    if (quote == std::string_view::npos) break;
    Out.append(Item.substr(0, quote + 1));
    Out += '"';
    Item.remove_prefix(quote + 1);
  }
  Out.append(Item);
  Out += '"';
}

std::string CommaTextFromItems(const std::vector<std::string>& Items) {
  // A lone empty item is written as "" so that reading it back gives one empty item rather than
  // none.
  if (Items.size() == 1 && Items[0].empty()) return "\"\"";
  std::string result;
  bool first = true;
  for (const std::string& item : Items) {
    if (!first) result += ',';
    first = false;
    AppendCommaTextItem(result, item);
  }
  return result;
}

TCommaTextReader::TCommaTextReader(std::string_view Text) : FText(Text) {
  // A NUL byte ends the text.
  const std::size_t nul = FText.find('\0');
  // Everything from the first NUL on is ignored.
  if (nul != std::string_view::npos) FText = FText.substr(0, nul);
  while (FPos < FText.size() && IsBlank(FText[FPos])) ++FPos;
}

bool TCommaTextReader::Next(std::string& Item) {
  const std::size_t n = FText.size();
  std::size_t p = FPos;
  if (p >= n) return false;
  if (FText[p] == '"') {
    // Runs up to the closing quote; two quotes in a row stand for one.
    ++p;
    Item.clear();
    for (;;) {
      const std::size_t quote = FText.find('"', p);
      // An unclosed quote takes the rest of the text as the item.
      if (quote == std::string_view::npos) {
        Item.append(FText.substr(p));
        p = n;
        break;
      }
      Item.append(FText.substr(p, quote - p));
      p = quote + 1;
      if (p < n && FText[p] == '"') {
        Item += '"';
        ++p;
        continue;
      }
      break;
    }
  } else {
    const std::size_t start = p;
    while (p < n && static_cast<unsigned char>(FText[p]) > 32 && FText[p] != ',') ++p;
    Item.assign(FText.substr(start, p - start));
  }
  while (p < n && IsBlank(FText[p])) ++p;
  // At most one comma is consumed. "a,,b" therefore gives a, an empty item, then b, while a
  // trailing comma leaves p at the end and adds no item.
  if (p < n && FText[p] == ',') {
    ++p;
    while (p < n && IsBlank(FText[p])) ++p;
  }
  // Text right after a closing quote that is neither blank nor comma starts the next item, so "x"y
  // reads as x then y.
  FPos = p;
  return true;
}

void ItemsFromCommaText(std::string_view Text, std::vector<std::string>& Items) {
  Items.clear();
  TCommaTextReader reader(Text);
  std::string item;
  while (reader.Next(item)) Items.push_back(std::move(item));
}

std::vector<std::string> SplitTextLines(std::string_view Text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < Text.size()) {
    const char c = Text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(Text.substr(start, i - start));
      // A CR followed by LF counts as one line end.
      if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
      ++i;
      start = i;
    } else {
      ++i;
    }
  }
  // A final line without a line end is kept; a trailing line end adds no empty line. "a\r\n" gives
  // one line and "\n" gives one empty line.
  if (start < Text.size()) lines.emplace_back(Text.substr(start));
  return lines;
}

bool SameText(std::string_view A, std::string_view B) {
  // Only ASCII letters are folded; all other bytes must be equal.
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i) {
    if (FoldCase(A[i]) != FoldCase(B[i])) return false;
  }
  return true;
}

int TD7StringList::Add(std::string Text) {
  FItems.push_back(std::move(Text));
  return Count() - 1;
}

void TD7StringList::Insert(int Index, std::string Text) {
  // Index equal to Count is allowed and appends the item.
  if (Index < 0 || Index > Count()) throw std::out_of_range("TD7StringList::Insert: index out of range");
  FItems.insert(FItems.begin() + Index, std::move(Text));
}

void TD7StringList::Delete(int Index) {
  if (Index < 0 || Index >= Count()) throw std::out_of_range("TD7StringList::Delete: index out of range");
  FItems.erase(FItems.begin() + Index);
}

int TD7StringList::IndexOf(std::string_view Text) const {
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (SameText(FItems[i], Text)) return static_cast<int>(i);
  }
  return -1;
}

std::string TD7StringList::ValueFromIndex(int Index) const {
  const std::string& item = (*this)[Index];
  const std::size_t eq = item.find('=');
  // The value is everything after the first '='; an item without '=' gives an empty string.
  return eq == std::string::npos ? std::string() : item.substr(eq + 1);
}

std::string TD7StringList::Text() const {
  std::string result;
  for (const std::string& item : FItems) {
    result += item;
    // Every item, including the last, ends with CRLF.
    result += "\r\n";
  }
  return result;
}

bool TD7StringList::LoadFromFile(const std::string& FileName) {
  // Through C stdio, as SaveToFile writes through a stream, so that common
  // needs nothing of platform; not through std::ifstream, whose buffer throws
  // on a read error (a folder where the file was expected) instead of
  // reporting it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(FileName.c_str(), "rbe"), &std::fclose);
  if (!file) return false;
  std::string content;
  char buffer[64 * 1024];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) content.append(buffer, got);
  // A read error loses the file without changing the list.
  if (std::ferror(file.get())) return false;
  SetText(content);
  return true;
}

bool TD7StringList::SaveToFile(const std::string& FileName) const {
  std::ofstream out(FileName, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  const std::string text = Text();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Checked after close, so a failed final flush is also reported.
  return !out.fail();
}

}  // namespace corv
