// kivel call SIGNATURE[@NODE] CODE [name:type=value ...]: one request through the relay
// daemon, its reply printed with PrintToStream; for trying a server by hand.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <Message.h>
#include <Messenger.h>
#include <kivel.h>

#include "Commands.h"
#include "RelayProtocol.h"

namespace kivel::tool {
namespace {

// A negative timeout, the default, means no limit on the wait for a reply.
struct CallOptions {
    std::string target;
    std::string code;
    std::vector<std::string> fields;
    double timeout = -1;
};

int Fail(const std::string& message)
{
    std::fprintf(stderr, "kivel call: %s\n", message.c_str());
    return 1;
}

// Accepts the whole text or nothing, within `low` and `high` inclusive, and writes `value` only on
// success. Base 0 lets the prefix choose: 0x10 is 16, 010 is octal 8.
bool ParseInteger(const std::string& text, long long low, long long high, long long* value)
{
    if (text.empty())
        return false;
    // strtoll sets errno on overflow but never clears it, so an older error would make a good
    // number fail.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

// 'FACT', FACT (exactly four characters), or a number (0x46414354, 1178686292).
bool ParseCode(std::string text, uint32* code)
{
    if (text.size() == 6 && text.front() == '\'' && text.back() == '\'')
        text = text.substr(1, 4);
    long long number;
    // Numbers are tried before characters, so the text 1234 means the number 1234, not a
    // four-character code.
    if (ParseInteger(text, 0, 0xffffffffLL, &number)) {
        *code = static_cast<uint32>(number);
        return true;
    }
    if (text.size() != 4)
        return false;
    *code = 0;
    // The first character ends in the highest byte: FACT grows from 0x46 through 0x4641 and
    // 0x464143 to 0x46414354. Unsigned char keeps bytes above 0x7f from being sign-extended over
    // the others.
    for (unsigned char c : text)
        *code = (*code << 8) | c;
    return true;
}

// One "name:type=value" into `message`; the name may itself hold colons, the value anything.
bool AddField(BMessage& message, const std::string& field, std::string* problem)
{
    // Splits at the first equals sign, then at the last colon before it: META:tid:int32=5 gives
    // the name META:tid, the type int32 and the value 5. Later equals signs and colons belong to
    // the value. A colon at position 0 would mean an empty name and is refused.
    size_t equals = field.find('=');
    size_t colon = equals == std::string::npos ? std::string::npos : field.rfind(':', equals);
    if (equals == std::string::npos || colon == std::string::npos || colon == 0) {
        *problem = "\"" + field + "\" is not name:type=value";
        return false;
    }
    std::string name = field.substr(0, colon);
    std::string type = field.substr(colon + 1, equals - colon - 1);
    std::string value = field.substr(equals + 1);
    long long integer;
    // Leaves the number in `integer` after checking it against the field's range, so the narrowing
    // casts below lose nothing: int8 takes 127 and refuses 128.
    auto integerIn = [&](long long low, long long high) {
        if (ParseInteger(value, low, high, &integer))
            return true;
        *problem = "\"" + value + "\" is no " + type;
        return false;
    };
    // Adding under a name already in the message appends another value, so repeating a field on
    // the command line builds an array.
    if (type == "string") {
        message.AddString(name.c_str(), value.c_str());
    } else if (type == "int8") {
        if (!integerIn(INT8_MIN, INT8_MAX))
            return false;
        message.AddInt8(name.c_str(), static_cast<int8>(integer));
    } else if (type == "int16") {
        if (!integerIn(INT16_MIN, INT16_MAX))
            return false;
        message.AddInt16(name.c_str(), static_cast<int16>(integer));
    } else if (type == "int32") {
        if (!integerIn(INT32_MIN, INT32_MAX))
            return false;
        message.AddInt32(name.c_str(), static_cast<int32>(integer));
    } else if (type == "int64") {
        if (!integerIn(INT64_MIN, INT64_MAX))
            return false;
        message.AddInt64(name.c_str(), static_cast<int64>(integer));
    } else if (type == "bool") {
        if (value != "true" && value != "false" && value != "1" && value != "0") {
            *problem = "\"" + value + "\" is no bool (true, false, 1, 0)";
            return false;
        }
        message.AddBool(name.c_str(), value == "true" || value == "1");
    } else if (type == "float" || type == "double") {
        char* end = nullptr;
        errno = 0;
        double number = std::strtod(value.c_str(), &end);
        // The empty text needs its own test, since strtod then stops at the terminating zero as if
        // all had been read. ERANGE refuses numbers beyond a double's range.
        if (value.empty() || *end != '\0' || errno == ERANGE) {
            *problem = "\"" + value + "\" is no " + type;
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

int Call(const CallOptions& options)
{
    std::string signature = options.target;
    std::string node = relay::kLocalNodeAlias;
    // Splits at the last @; without one the whole target is the signature and the local node's
    // alias stands.
    if (size_t at = options.target.rfind('@'); at != std::string::npos) {
        signature = options.target.substr(0, at);
        node = options.target.substr(at + 1);
    }
    BMessage request;
    if (!ParseCode(options.code, &request.what))
        return Fail("\"" + options.code + "\" is no command code ('FACT', FACT or a number)");
    // All fields are checked before the daemon is looked up, so a mistake in any of them means
    // nothing is sent.
    for (const std::string& field : options.fields) {
        std::string problem;
        if (!AddField(request, field, &problem))
            return Fail(problem);
    }

    status_t found;
    BMessenger daemon(relay::kDaemonSignature, -1, &found);
    if (found != B_OK)
        return Fail(std::string("the relay daemon (") + relay::kDaemonSignature + ") is not running");
    KIVEL_Messenger relay(daemon, node.c_str(), signature.c_str());
    // Seconds become microseconds: 2.5 gives 2500000.
    bigtime_t timeout = options.timeout < 0 ? B_INFINITE_TIMEOUT : static_cast<bigtime_t>(options.timeout * 1e6);
    BMessage reply;
    if (status_t status = relay.SendMessage(&request, &reply, B_INFINITE_TIMEOUT, timeout); status != B_OK)
        return Fail(std::string("no reply: ") + status_text(status));
    reply.PrintToStream();
    // Flushed so that the printed reply comes out ahead of any message Fail then writes to stderr.
    std::fflush(stdout);
    // An error from the relay arrives as an ordinary reply, with SendMessage returning B_OK, so
    // only its code tells it from the server's answer.
    if (reply.what == relay::kErrorReply) {
        const char* reason = "";
        reply.FindString(relay::kReasonField, &reason);
        return Fail(std::string("the relay could not deliver the request: ") + reason);
    }
    // This code also comes with B_OK; it stands for a request that was discarded unanswered, and
    // the command must still end with status 1.
    if (reply.what == B_NO_REPLY)
        return Fail("the server dropped the request without answering");
    return 0;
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
    // Not required, so a request may consist of its command code alone.
    call->add_option("FIELDS", options->fields, "Fields of the request, each name:type=value");
    call->add_option("--timeout", options->timeout, "Seconds to wait for the reply (default: no limit)");
    call->callback([] { ExitStatus() = Call(*options); });
}

} // namespace kivel::tool
