// kivel call SIGNATURE[@NODE] CODE [name:type=value ...]: one request through the relay
// daemon, its reply printed (every double so that it reads back exactly); for trying a server
// by hand and for scripts, which learn from the exit status whether it was answered.
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <AppDefs.h>
#include <Message.h>
#include <Messenger.h>
#include <fmt/format.h>
#include <kivel.h>

#include "CommandLine.h"
#include "Commands.h"
#include "ExitCodes.h"
#include "FourCC.h"
#include "MessageText.h"
#include "Output.h"
#include "RelayProtocol.h"

namespace kivel::tool {
namespace {

struct CallOptions {
    std::string target;
    std::string code;
    std::vector<std::string> fields;
    // Negative means that no limit was given, which Micros turns into an infinite wait. The check
    // on --timeout refuses negative numbers, so a user cannot pass this value.
    double timeout = -1;
    bool noReply = false;
    bool json = false;
};

int Fail(int exitCode, const std::string& message)
{
    return Complain("kivel call", exitCode, message);
}

// The two failures are kept apart because AddField words them differently: "12abc" is no number,
// while 300 is one that int8 cannot hold.
enum class Parsed { kOk, kNotNumber, kOutOfRange };

// A whole number in decimal, or in hexadecimal after 0x; a leading zero is no octal prefix.
Parsed ParseInteger(const std::string& text, long long low, long long high, long long* value)
{
    const char* start = text.c_str();
    // The sign is skipped only to look at the digits; strtoll still starts at the sign. "-0x10" is
    // thus seen as hexadecimal and gives -16.
    const char* digits = start + (*start == '-' || *start == '+' ? 1 : 0);
    // The base is chosen here because strtoll's base 0 would read "010" as octal 8; this gives 10.
    int base = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') ? 16 : 10;
    // strtoll by itself would skip leading blanks and would read a bare "0x" as 0. Asking for a
    // digit right here refuses both, and the empty text. A letter such as the a of "abc" passes in
    // base 10, but then strtoll consumes nothing and the test of `end` refuses it.
    if (!std::isxdigit(static_cast<unsigned char>(base == 16 ? digits[2] : digits[0])))
        return Parsed::kNotNumber;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // taken for its own.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(start, &end, base);
    if (*end != '\0')
        return Parsed::kNotNumber;
    // For int64 the limits are those of long long, where strtoll stops at the limit itself, so
    // only ERANGE shows the overflow. `value` is written on success alone.
    if (errno == ERANGE || parsed < low || parsed > high)
        return Parsed::kOutOfRange;
    *value = parsed;
    return Parsed::kOk;
}

// 'FACT', FACT (exactly four characters), or a number (0x46414354, 1178686292).
bool ParseCode(std::string text, uint32* code)
{
    // Six characters are the two quotes and the four between them.
    if (text.size() == 6 && text.front() == '\'' && text.back() == '\'')
        text = text.substr(1, 4);
    long long number;
    // A number is tried before characters, so 1234 is the number 1234 and not the codes of four
    // digits.
    if (ParseInteger(text, 0, 0xffffffffLL, &number) == Parsed::kOk) {
        *code = static_cast<uint32>(number);
        return true;
    }
    if (text.size() != 4)
        return false;
    *code = 0;
    // The first character ends up in the highest byte: FACT grows from 0x46 through 0x4641 and
    // 0x464143 to 0x46414354. The loop variable is unsigned so that a byte above 0x7f cannot set
    // the bits above it.
    for (unsigned char c : text)
        *code = (*code << 8) | c;
    return true;
}

// Gives BMessage's typed Add methods one common signature, so that the table in AddField can hold
// them. The cast loses nothing because ParseInteger has already held the value to the limits of
// the same row.
template <typename T, status_t (BMessage::*Add)(const char*, T)>
status_t AddAs(BMessage* message, const char* name, long long value)
{
    return (message->*Add)(name, static_cast<T>(value));
}

// One "name:type=value" into `message`; the name may itself hold colons, the value anything.
bool AddField(BMessage& message, const std::string& field, std::string* problem)
{
    size_t equals = field.find('=');
    // The split is at the first '=' and at the last ':' before it: "a:b:int32=1:2" has the name
    // a:b, the type int32 and the value 1:2. A colon at position 0 would mean an empty name and is
    // refused below.
    size_t colon = equals == std::string::npos ? std::string::npos : field.rfind(':', equals);
    if (equals == std::string::npos || colon == std::string::npos || colon == 0) {
        *problem = "\"" + field + "\" is not name:type=value";
        return false;
    }
    std::string name = field.substr(0, colon);
    std::string type = field.substr(colon + 1, equals - colon - 1);
    std::string value = field.substr(equals + 1);

    // One row per integer type, with its limits and its Add function. A new row also needs its
    // name in the lists that users read: the unknown-type message below and the command's footer.
    struct Integer {
        const char* type;
        long long low, high;
        status_t (*add)(BMessage*, const char*, long long);
    };
    static const Integer kIntegers[] = {
        {"int8", INT8_MIN, INT8_MAX, AddAs<int8, &BMessage::AddInt8>},
        {"int16", INT16_MIN, INT16_MAX, AddAs<int16, &BMessage::AddInt16>},
        {"int32", INT32_MIN, INT32_MAX, AddAs<int32, &BMessage::AddInt32>},
        {"int64", INT64_MIN, INT64_MAX, AddAs<int64, &BMessage::AddInt64>},
    };
    for (const Integer& integer : kIntegers) {
        if (type != integer.type)
            continue;
        long long number = 0;
        // Each outcome returns, so nothing after the loop runs once a row has matched.
        switch (ParseInteger(value, integer.low, integer.high, &number)) {
        case Parsed::kNotNumber:
            *problem = fmt::format("\"{}\" is not a whole number, as {} must be", value, type);
            return false;
        case Parsed::kOutOfRange:
            *problem = fmt::format("{} is out of range for {}: it must be from {} to {}", value, type, integer.low,
                                   integer.high);
            return false;
        case Parsed::kOk:
            integer.add(&message, name.c_str(), number);
            return true;
        }
    }
    if (type == "string") {
        message.AddString(name.c_str(), value.c_str());
    } else if (type == "bool") {
        // Narrower than `kivel attr set`, which also takes yes and no.
        if (value != "true" && value != "false" && value != "1" && value != "0") {
            *problem = "\"" + value + "\" is no bool (true, false, 1, 0)";
            return false;
        }
        message.AddBool(name.c_str(), value == "true" || value == "1");
    } else if (type == "float" || type == "double") {
        // Read as the type itself: a float read as a double first could round twice.
        char* end = nullptr;
        errno = 0;
        // strtof's result widens to double without loss, so the cast back to float further down
        // gives the same value.
        double number = type == "float" ? std::strtof(value.c_str(), &end) : std::strtod(value.c_str(), &end);
        // For an empty text `end` stays on the terminating zero and would look like a complete
        // parse of 0, hence the separate test.
        if (value.empty() || *end != '\0') {
            *problem = "\"" + value + "\" is not a number, as " + type + " must be";
            return false;
        }
        // ERANGE can also mean a number too small to hold, which comes out as 0 or near it and is
        // accepted. Only an overflow gives infinity with ERANGE; a literal "inf" sets no error and
        // passes.
        if (errno == ERANGE && std::isinf(number)) {
            *problem = fmt::format("{} is out of range for {}: it must be from -{} to {}", value, type,
                                   type == "float" ? ExactNumber(FLT_MAX) : ExactNumber(DBL_MAX),
                                   type == "float" ? ExactNumber(FLT_MAX) : ExactNumber(DBL_MAX));
            return false;
        }
        if (type == "float")
            message.AddFloat(name.c_str(), static_cast<float>(number));
        else
            message.AddDouble(name.c_str(), number);
    } else {
        *problem = "unknown type \"" + type + "\" (string, int8, int16, int32, int64, bool, float, double)";
        return false;
    }
    return true;
}

// 0.1 becomes 100000, and a fraction of a microsecond is dropped. The bound 9e18 lies a little
// under the largest 64-bit value, about 9.22e18, so the cast cannot overflow.
bigtime_t Micros(double seconds)
{
    // Beyond what a bigtime_t holds is as good as forever.
    if (seconds < 0 || seconds * 1e6 >= 9e18)
        return B_INFINITE_TIMEOUT;
    return static_cast<bigtime_t>(seconds * 1e6);
}

void PrintReply(const BMessage& reply, bool json)
{
    if (json) {
        JsonWriter writer;
        WriteMessageJson(writer, reply);
        Print(writer.Text() + "\n");
    } else {
        Print(MessageText(reply));
    }
}

// Everything the user typed is checked before the daemon is looked for, so a usage error is
// reported as one even when no daemon runs.
int Call(const CallOptions& options)
{
    std::string signature = options.target;
    std::string node = relay::kLocalNodeAlias;
    // The last '@' separates the node. Without one the request goes to the local node's alias.
    if (size_t at = options.target.rfind('@'); at != std::string::npos) {
        signature = options.target.substr(0, at);
        node = options.target.substr(at + 1);
    }
    BMessage request;
    if (!ParseCode(options.code, &request.what))
        return Fail(kExitUsage, "\"" + options.code + "\" is no command code ('FACT', FACT or a number)");
    // Fields go in by the order given. A name given twice with the same type becomes one field
    // with two items, as BMessage keeps them.
    for (const std::string& field : options.fields) {
        std::string problem;
        if (!AddField(request, field, &problem))
            return Fail(kExitUsage, problem);
    }

    status_t found;
    // Looks the daemon up by signature, in whatever team it runs. Testing `found` here lets the
    // message name the daemon instead of failing later in the send.
    BMessenger daemon(relay::kDaemonSignature, -1, &found);
    if (found != B_OK)
        return Fail(kExitUnavailable, std::string("the relay daemon (") + relay::kDaemonSignature + ") is not running");
    KIVEL_Messenger relay(daemon, node.c_str(), signature.c_str());
    const bigtime_t timeout = Micros(options.timeout);
    // Success here means only that the request was handed over. With no reply there is nothing to
    // print, so --json has no effect.
    if (options.noReply) {
        // Nobody here takes the answer; the daemon's goes nowhere once it has one.
        if (status_t status = relay.SendMessage(&request, static_cast<BHandler*>(nullptr), timeout); status != B_OK)
            return Fail(ExitCodeFor(status), std::string("cannot send the request: ") + status_text(status));
        return kExitOk;
    }
    BMessage reply;
    // Only the last argument carries --timeout. B_OK says that some reply came, not that it is a
    // good one: the checks after the printing tell a server's answer from an error.
    if (status_t status = relay.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, timeout); status != B_OK) {
        if (status == B_TIMED_OUT)
            return Fail(kExitTempFail, fmt::format("no reply within {} s", options.timeout));
        return Fail(ExitCodeFor(status), std::string("no reply: ") + status_text(status));
    }
    // Printed whatever its code, so the caller also sees the fields of an error reply.
    PrintReply(reply, options.json);
    // The reply is out before the reason, so that both are in order on a terminal.
    Flush();
    if (reply.what == relay::kErrorReply) {
        // The text that FindString hands out belongs to `reply`, so it is used only while `reply`
        // lives.
        const char* reason = "";
        reply.FindString(relay::kReasonField, &reason);
        status_t status = reply.FindInt32(relay::kStatusField);
        // Busy and a launch that timed out may pass, so they get the status for "try again"; other
        // reasons are reported as unavailable.
        int exitCode = status == relay::kBusyStatus || status == relay::kLaunchTimedOutStatus ? kExitTempFail
                                                                                             : kExitUnavailable;
        // Whoever calls again must know whether that may run the request twice. A daemon that
        // does not say is taken to say it may have run.
        bool mayHaveRun = true;
        reply.FindBool(relay::kMayHaveRunField, &mayHaveRun);
        if (mayHaveRun)
            return Fail(exitCode, std::string("the request may have run, but no answer came: ") + reason);
        return Fail(exitCode, std::string("the relay could not deliver the request (it reached no server): ") + reason);
    }
    // Here an answer did come back but not to the question, hence a status of its own and not the
    // one for unavailable.
    if (reply.what == B_MESSAGE_NOT_UNDERSTOOD)
        return Fail(kExitProtocol, "the server did not understand the request " + platform::FourCCText(request.what));
    // The system sends this code itself when a server deletes a message it has not replied to.
    if (reply.what == B_NO_REPLY)
        return Fail(kExitProtocol, "the server dropped the request without answering");
    // Other replies count as answered, even if the server reports a failure in its own fields; the
    // caller has to read those.
    return kExitOk;
}

} // namespace

void RegisterCallCommand(CLI::App& app)
{
    CLI::App* call = app.add_subcommand("call", "Send one request through the relay daemon and print the reply");
    call->footer("Example: kivel call application/x-vnd.hdw-KVSV FACT FactorialArg:int32=20\n"
                 "Field types: string, int8, int16, int32, int64, bool, float, double. Without @NODE "
                 "the request goes to a server on this node.");
    // Options live as long as the tool's command line, which is the whole run.
    static CallOptions* options = new CallOptions;
    call->add_option("SIGNATURE[@NODE]", options->target, "The server's application signature, and its node")
        ->required();
    call->add_option("CODE", options->code, "The request's command code: 'FACT', FACT or a number")->required();
    call->add_option("FIELDS", options->fields, "Fields of the request, each name:type=value");
    // The upper bound is infinite, so a refusal reads "at least 0 seconds". The check sees only
    // values from the command line, so the default of -1 is not refused.
    call->add_option("--timeout", options->timeout, "Seconds to wait for the reply (default: no limit)")
        ->check(NumberIn(0, HUGE_VAL, "seconds"));
    call->add_flag("--no-reply", options->noReply, "Send the request and do not wait for its reply");
    call->add_flag("--json", options->json, "Write the reply as JSON");
    call->callback([] { ExitStatus() = Call(*options); });
}

} // namespace kivel::tool
