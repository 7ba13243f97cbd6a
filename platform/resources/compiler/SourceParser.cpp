// The parser of resource sources: turns statements into resource items in source order.
#include "SourceParser.h"

#include "FourCC.h"
#include "HexDigit.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "AppFileInfo.h"
#include "Message.h"
#include "OS.h"
#include "Roster.h"
#include "SourceLexer.h"
#include "TypeConstants.h"
#include "AppMetadataFormat.h"

namespace kivel::rc {

using kivel::platform::HexDigitValue;
namespace {

using platform::ResourceItem;

// Recursive descent over a finished token list, with one token of lookahead. Run calls Statement
// until the End token; Statement picks a handler by its first word, and a handler that succeeds
// has consumed its whole statement and stored one item through Add. Errors leave as SourceError
// from Fail, so there is no recovery and one mistake ends the parse.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : fTokens(std::move(tokens)) {}

    std::vector<ResourceItem> Run()
    {
        while (Peek().kind != TokenKind::End)
            Statement();
        return std::move(fItems);
    }

private:
    const Token& Peek() const { return fTokens[fPos]; }

    // The reference stays valid while the parser lives, since fTokens is not changed after
    // construction; handlers hold on to their keyword while reading on.
    const Token& Next()
    {
        const Token& token = fTokens[fPos];
        // End is handed out again instead of being passed, so a source that stops inside a block
        // gives its reader an End token to reject rather than an index past the vector. Peek
        // relies on this too.
        if (token.kind != TokenKind::End)
            fPos++;
        return token;
    }

    [[noreturn]] static void Fail(const Token& at, const std::string& message)
    {
        throw SourceError(at.line, message);
    }

    const Token& Expect(TokenKind kind, const char* what)
    {
        const Token& token = Next();
        if (token.kind != kind)
            Fail(token, std::string("expected ") + what + ", found " + Describe(token));
        return token;
    }

    int64 ExpectNumber(const char* what, int64 low, int64 high)
    {
        const Token& token = Expect(TokenKind::Number, what);
        if (token.number < low || token.number > high)
            Fail(token, std::string(what) + " must be from " + std::to_string(low) + " to "
                     + std::to_string(high) + ", not " + token.text);
        return token.number;
    }

    // The one way into fItems, so a `resource` statement is also checked against the built-in
    // ones: `resource 'MIMS' 1` after `signature` is refused. `at` is the statement's keyword,
    // which ties the recorded line to the start of the statement.
    void Add(const Token& at, type_code type, int32 id, std::string name, std::string data)
    {
        // emplace leaves an existing entry alone, so on a clash `it` still holds the line of the
        // first definition for the message.
        auto [it, added] = fDefinedAt.emplace(std::pair(type, id), at.line);
        if (!added)
            Fail(at, "resource " + platform::FourCCText(type) + " " + std::to_string(id)
                     + " is already defined at line " + std::to_string(it->second));
        fItems.push_back({type, id, std::move(name), std::move(data)});
    }

    void Statement()
    {
        const Token& keyword = Expect(TokenKind::Word, "a resource statement");
        const std::string& word = keyword.text;
        if (word == "signature" || word == "type")
            MimeString(keyword);
        else if (word == "flags")
            Flags(keyword);
        else if (word == "version")
            Version(keyword);
        else if (word == "file_types")
            FileTypes(keyword);
        else if (word == "mini_icon")
            Icon(keyword, B_MINI_ICON, B_MINI_ICON_TYPE, platform::kMiniIconName);
        else if (word == "large_icon")
            Icon(keyword, B_LARGE_ICON, B_LARGE_ICON_TYPE, platform::kLargeIconName);
        else if (word == "resource")
            Generic(keyword);
        else
            Fail(keyword, "unknown statement '" + word
                              + "' (expected signature, type, flags, version, file_types, "
                                "mini_icon, large_icon or resource)");
    }

    // Serves both `signature` and `type`, which share a type code and differ in id and name. The
    // length must stay below B_MIME_TYPE_LENGTH so that the zero added below still fits, and an
    // embedded zero is refused because a C string reader would stop there.
    void MimeString(const Token& keyword)
    {
        const Token& value = Expect(TokenKind::String, "a quoted string");
        if (value.text.empty() || value.text.find('\0') != std::string::npos
            || value.text.size() >= B_MIME_TYPE_LENGTH)
            Fail(value, "a " + keyword.text + " is a MIME type of 1 to "
                            + std::to_string(B_MIME_TYPE_LENGTH - 1) + " characters");
        const bool isSignature = keyword.text == "signature";
        Add(keyword, B_MIME_STRING_TYPE,
            isSignature ? platform::kAppSignatureId : platform::kFileTypeId,
            isSignature ? platform::kAppSignatureName : platform::kFileTypeName,
            value.text + '\0');
    }

    // Reads terms joined by '|' and ORs them together. At least one term is needed, and another
    // must follow a '|', since the loop starts by taking a term.
    void Flags(const Token& keyword)
    {
        static const std::map<std::string, uint32> kNames = {
            {"B_SINGLE_LAUNCH", B_SINGLE_LAUNCH},   {"B_MULTIPLE_LAUNCH", B_MULTIPLE_LAUNCH},
            {"B_EXCLUSIVE_LAUNCH", B_EXCLUSIVE_LAUNCH}, {"B_BACKGROUND_APP", B_BACKGROUND_APP},
            {"B_ARGV_ONLY", B_ARGV_ONLY},
        };
        uint32 flags = 0;
        for (;;) {
            const Token& term = Next();
            if (term.kind == TokenKind::Number && term.number >= 0) {
                flags |= uint32(term.number);
            } else if (term.kind == TokenKind::Word && kNames.count(term.text) != 0) {
                flags |= kNames.at(term.text);
            } else {
                Fail(term, "expected a launch flag (B_SINGLE_LAUNCH, B_MULTIPLE_LAUNCH, "
                           "B_EXCLUSIVE_LAUNCH, B_BACKGROUND_APP, B_ARGV_ONLY) or a number, "
                           "found " + Describe(term));
            }
            // Peek rather than Next, because a token other than '|' already belongs to the next
            // statement.
            if (Peek().kind != TokenKind::Pipe)
                break;
            Next();
        }
        // Checked on the combined value, so a pair given through numbers is caught as well as one
        // given by name.
        if ((flags & B_LAUNCH_MASK) == B_LAUNCH_MASK)
            Fail(keyword, "B_MULTIPLE_LAUNCH and B_EXCLUSIVE_LAUNCH exclude each other");
        std::string data;
        // Lowest byte first whatever the host's byte order: flags 0x5 become the bytes 05 00 00
        // 00.
        for (int shift = 0; shift < 32; shift += 8)
            data += char((flags >> shift) & 0xff);
        Add(keyword, B_APP_FLAGS_TYPE, platform::kAppFlagsId, platform::kAppFlagsName,
            std::move(data));
    }

    // Copies without a terminator: `array` must be zeroed beforehand, as Version does, and the
    // limit of arraySize - 1 bytes leaves at least one zero after the text.
    void VersionText(char* array, size_t arraySize)
    {
        const Token& value = Expect(TokenKind::String, "a quoted string");
        if (value.text.size() >= arraySize || value.text.find('\0') != std::string::npos)
            Fail(value, "this text holds at most " + std::to_string(arraySize - 1)
                            + " characters and no zero");
        std::memcpy(array, value.text.data(), value.text.size());
    }

    // The fields of one record, up to its closing brace. Fields left out are zero.
    void VersionRecord(version_info* info, version_info* system)
    {
        static const std::map<std::string, uint32> kVarieties = {
            {"development", B_DEVELOPMENT_VERSION}, {"alpha", B_ALPHA_VERSION},
            {"beta", B_BETA_VERSION},               {"gamma", B_GAMMA_VERSION},
            {"golden_master", B_GOLDEN_MASTER_VERSION}, {"final", B_FINAL_VERSION},
        };
        constexpr int64 kMax = 0xffffffff;
        // Holds the names seen in this record alone; the nested system record has its own set, so
        // `major` may appear once in each.
        std::set<std::string> given;
        for (;;) {
            const Token& field = Next();
            if (field.kind == TokenKind::CloseBrace)
                return;
            if (field.kind != TokenKind::Word)
                Fail(field, "expected a version field or '}', found " + Describe(field));
            if (!given.insert(field.text).second)
                Fail(field, "version field '" + field.text + "' is given twice");
            const std::string& name = field.text;
            if (name == "major") {
                info->major = uint32(ExpectNumber("major", 0, kMax));
            } else if (name == "middle") {
                info->middle = uint32(ExpectNumber("middle", 0, kMax));
            } else if (name == "minor") {
                info->minor = uint32(ExpectNumber("minor", 0, kMax));
            } else if (name == "internal") {
                info->internal = uint32(ExpectNumber("internal", 0, kMax));
            } else if (name == "variety") {
                const Token& value = Next();
                if (value.kind == TokenKind::Number && value.number >= B_DEVELOPMENT_VERSION
                    && value.number <= B_FINAL_VERSION)
                    info->variety = uint32(value.number);
                else if (value.kind == TokenKind::Word && kVarieties.count(value.text) != 0)
                    info->variety = kVarieties.at(value.text);
                else
                    Fail(value, "expected a variety (development, alpha, beta, gamma, "
                                "golden_master, final or 0 to 5), found " + Describe(value));
            } else if (name == "short") {
                VersionText(info->short_info, sizeof(info->short_info));
            } else if (name == "long") {
                VersionText(info->long_info, sizeof(info->long_info));
            } else if (name == "system" && system != nullptr) {
                Expect(TokenKind::OpenBrace, "'{'");
                // Passing null for `system` makes that name unknown inside the nested record, so
                // nesting stops at one level. The call consumes the inner '}' and the loop goes on
                // with the outer record.
                VersionRecord(system, nullptr);
            } else {
                Fail(field, "unknown version field '" + name + "'");
            }
        }
    }

    void Version(const Token& keyword)
    {
        Expect(TokenKind::OpenBrace, "'{'");
        // The braces zero the text arrays, which VersionText needs for its terminators. The two
        // records are stored back to back, the application's first, and the system's is stored
        // even when the source gives none.
        version_info app{};
        version_info system{};
        VersionRecord(&app, &system);
        Add(keyword, B_VERSION_INFO_TYPE, platform::kAppVersionId, platform::kAppVersionName,
            platform::EncodeVersionRecord(app) + platform::EncodeVersionRecord(system));
    }

    void FileTypes(const Token& keyword)
    {
        Expect(TokenKind::OpenBrace, "'{'");
        // The platform's own flattened form, so that whoever reads the resource can unflatten
        // it as any other message. Command code 0 for a message that only carries a list.
        BMessage types(0);
        for (;;) {
            const Token& token = Next();
            if (token.kind == TokenKind::CloseBrace)
                break;
            // AddString takes a C string, so an embedded zero would cut the type short without
            // notice.
            if (token.kind != TokenKind::String || token.text.empty()
                || token.text.find('\0') != std::string::npos)
                Fail(token, "expected a MIME type in quotes or '}', found " + Describe(token));
            types.AddString("types", token.text.c_str());
        }
        ssize_t size = types.FlattenedSize();
        // A negative size must not be turned into a string length, so the buffer stays empty for
        // it and the test below reports the failure.
        std::string data(size > 0 ? size_t(size) : 0, '\0');
        if (size <= 0 || types.Flatten(data.data(), size) != B_OK)
            Fail(keyword, "cannot flatten the file types message");
        Add(keyword, B_MESSAGE_TYPE, platform::kFileTypesId, platform::kFileTypesName,
            std::move(data));
    }

    // Collects `side` rows of `side` indices as one byte per pixel: 16 x 16 gives 256 bytes. Rows
    // are told apart by the line numbers of their tokens, so blank lines and comments between them
    // do not count.
    void Icon(const Token& keyword, int side, type_code type, const char* name)
    {
        const Token& open = Expect(TokenKind::OpenBrace, "'{'");
        std::string pixels;
        int rows = 0;
        int rowLine = open.line;
        int inRow = 0;
        // Closes the current row. `at` is a token from that row, so the error names its line and
        // not the line of the token that revealed its end.
        auto endRow = [&](const Token& at) {
            if (inRow != side)
                Fail(at, "icon row has " + std::to_string(inRow) + " colour indices; a "
                             + std::to_string(side) + " x " + std::to_string(side)
                             + " icon needs " + std::to_string(side) + " on each line");
            rows++;
            inRow = 0;
        };
        Token lastInRow;
        for (;;) {
            const Token& token = Next();
            if (token.kind != TokenKind::Number && token.kind != TokenKind::CloseBrace)
                Fail(token, "expected a colour index (0 to 255) or '}', found " + Describe(token));
            // Has to come before the brace is handled, or the last row would not be counted. With
            // inRow at zero no row is open, so there is nothing to close before the first index.
            if (inRow > 0 && token.line != rowLine)
                endRow(lastInRow);
            if (token.kind == TokenKind::CloseBrace) {
                if (rows != side)
                    Fail(token, keyword.text + " has " + std::to_string(rows) + " rows; it needs "
                                    + std::to_string(side));
                break;
            }
            if (token.number < 0 || token.number > 255)
                Fail(token, "colour index " + token.text + " is not from 0 to 255");
            // Reached after endRow has counted the full rows, so the first index of a 17th row in
            // a mini_icon fails here.
            if (rows == side)
                Fail(token, keyword.text + " has more than " + std::to_string(side) + " rows");
            rowLine = token.line;
            lastInRow = token;
            pixels += char(token.number);
            inRow++;
        }
        Add(keyword, type, platform::kIconId, name, std::move(pixels));
    }

    void Generic(const Token& keyword)
    {
        const Token& code = Expect(TokenKind::Code, "a type code such as 'CSTR'");
        const int64 id = ExpectNumber("a resource id", INT32_MIN, INT32_MAX);
        const Token& name = Expect(TokenKind::String, "the resource name in quotes");
        if (name.text.size() > platform::kMaxResourceNameLength
            || name.text.find('\0') != std::string::npos)
            Fail(name, "a resource name holds at most "
                           + std::to_string(platform::kMaxResourceNameLength)
                           + " characters and no zero");
        const Token& form = Expect(TokenKind::Word, "'string' or 'hex'");
        const Token& value = Expect(TokenKind::String, "a quoted value");
        std::string data;
        if (form.text == "string") {
            data = value.text + '\0';
        } else if (form.text == "hex") {
            // The first digit of a pair waiting for its second, or -1 when none is. Blanks are
            // skipped without touching it, so "f f" is the single byte ff; "1a" gives 1 * 16 + 10
            // = 26.
            int high = -1;
            for (char c : value.text) {
                if (c == ' ' || c == '\t')
                    continue;
                int digit = HexDigitValue(c);
                if (digit < 0)
                    Fail(value, "hex data holds only hexadecimal digits and spaces");
                if (high < 0) {
                    high = digit;
                } else {
                    data += char(high * 16 + digit);
                    high = -1;
                }
            }
            // A digit still waiting here has no partner. An empty value passes and gives a
            // resource without data.
            if (high >= 0)
                Fail(value, "hex data has an odd number of digits");
        } else {
            Fail(form, "expected 'string' or 'hex', found " + Describe(form));
        }
        Add(keyword, type_code(code.number), int32(id), name.text, std::move(data));
    }

    std::vector<Token> fTokens;
    size_t fPos = 0;
    std::vector<ResourceItem> fItems;
    std::map<std::pair<type_code, int32>, int> fDefinedAt;
};

} // namespace

// Mistakes from the lexer and from the parser arrive here as the same exception type; other
// exceptions pass through. `*out` is assigned only once parsing has finished, so a mistake leaves
// the caller's vector as it was.
bool ParseResourceSource(std::string_view source, std::string_view fileName,
                         std::vector<ResourceItem>* out, std::string* error)
{
    try {
        *out = Parser(Tokenize(source)).Run();
        return true;
    } catch (const SourceError& e) {
        *error = std::string(fileName) + ":" + std::to_string(e.line) + ": " + e.what();
        return false;
    }
}

} // namespace kivel::rc
