// The POP3 server's reply texts and the formatter that fills them in.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace corv {

// Every text a client can see after "+OK " or "-ERR ". They are part of the
// protocol as clients and scripts know it: byte for byte, never reworded.
inline constexpr std::string_view SServerReady = "corvaneMail POP3 server ready ;)";
inline constexpr std::string_view SCommandIsNil = "POP3 command is nil";
inline constexpr std::string_view SCommandNotSupported = "command not supported yet";
inline constexpr std::string_view SNoSuchMessage = "no such message %d";
inline constexpr std::string_view SMessageAlreadyDeleted = "message %d already deleted";
inline constexpr std::string_view SMessageDeleted = "message %d deleted";
inline constexpr std::string_view SWrongState = "wrong state";
inline constexpr std::string_view SMessagesOctets = "%d messages (%d octets)";
inline constexpr std::string_view SMailboxHas = "\"%s\" mailbox has %d messages (%d octets)";
inline constexpr std::string_view SInvalidUserPassword = "invalid User/Password";
inline constexpr std::string_view SFileDoesNotExist = "file does not exists for message %d";
inline constexpr std::string_view SOctets = "%d octets";
// RETR or TOP when the message file is there but cannot be opened now.
inline constexpr std::string_view SMessageUnreadable = "message %d cannot be read now";
inline constexpr std::string_view SUniqueIdListing = "unique-id listing follows";
inline constexpr std::string_view SCommandUnknown = "command unknown";
inline constexpr std::string_view SNeverHeardOfMailbox = "never heard of mailbox \"%s\"";
inline constexpr std::string_view SValidMailbox = "\"%s\" is a valid mailbox";
inline constexpr std::string_view SCapabilityList = "Capability list follows";
inline constexpr std::string_view SImplementation = "Halvo POP3 Server %s";
// QUIT when a message marked deleted could not be removed (RFC 1939).
inline constexpr std::string_view SDeletedNotRemoved = "some deleted messages not removed";
// STLS (RFC 2595) and the login that needs TLS first.
inline constexpr std::string_view SBeginTls = "Begin TLS negotiation";
inline constexpr std::string_view STlsAlreadyActive = "TLS already active";
inline constexpr std::string_view STlsRequired = "TLS required first: use STLS or the TLS port";
// LOCK MAILBOX: another session holds the mailbox, or its lock file cannot be used.
inline constexpr std::string_view SMailboxInUse = "mailbox in use";
inline constexpr std::string_view SMailboxLockFailed = "unable to lock mailbox";
// LOGIN DELAY: a login of the same mailbox too soon after the last one.
inline constexpr std::string_view SLoginTooSoon = "login too soon: wait %d seconds between logins";
// A login whose mailbox folder or index exists but cannot be read.
inline constexpr std::string_view SMailboxReadFailed = "unable to read mailbox";
// AUTH (RFC 5034), offered with the extensions on.
inline constexpr std::string_view SAuthCancelled = "authentication cancelled";
inline constexpr std::string_view SBadSaslResponse = "invalid authentication response";
inline constexpr std::string_view SUnknownMechanism = "unknown authentication mechanism";
inline constexpr std::string_view SNoUserContainer = "No user container assigned!";
inline constexpr std::string_view STooManyConnections = "too many connections";
inline constexpr std::string_view STooManyFromAddress = "too many connections from your address";

// One value for FormatText: a number for %d, a byte string for %s.
using TFormatArg = std::variant<std::int64_t, std::string_view>;

// Fills the %d and %s of Text in order with Args, as printf would for these
// two conversions (numbers in decimal with a leading "-" when negative,
// strings byte for byte, NUL bytes included). "%%" gives "%". A conversion
// without a value, or of the other kind, is left as written.
std::string FormatText(std::string_view Text, std::initializer_list<TFormatArg> Args);
// The same, appended to Out.
void AppendFormatted(std::string& Out, std::string_view Text, std::initializer_list<TFormatArg> Args);

}  // namespace corv
