// The tokenizer of resource sources.
#include "SourceLexer.h"

#include "FourCC.h"
#include "HexDigit.h"

#include <cctype>
#include <limits>

namespace kivel::rc {

using kivel::platform::HexDigitValue;
namespace {

// Numbers are 32-bit in every use; anything wider is a mistake, caught here before it wraps.
constexpr int64 kLargestNumber = std::numeric_limits<uint32>::max();
// Together the limits accept both signed and unsigned 32-bit spellings, from -2147483648 to
// 4294967295.
constexpr int64 kSmallestNumber = std::numeric_limits<int32>::min();

// Each Read method is entered with fPos on the first character of its token and leaves it just
// past the last one; Run relies on this to go on with the next token.
class Lexer {
public:
    explicit Lexer(std::string_view source) : fSource(source) {}

    std::vector<Token> Run()
    {
        std::vector<Token> tokens;
        for (;;) {
            SkipSpaceAndComments();
            Token token;
            // Taken after the skipping and before the reading, so a token carries the line it
            // starts on.
            token.line = fLine;
            if (AtEnd()) {
                // A default token closes the list, so even an empty source yields one token, and
                // its line is where the source ended.
                tokens.push_back(token);
                return tokens;
            }
            char c = fSource[fPos];
            if (c == '{' || c == '}' || c == '|') {
                token.kind = c == '{' ? TokenKind::OpenBrace
                    : c == '}'        ? TokenKind::CloseBrace
                                      : TokenKind::Pipe;
                token.text = std::string(1, c);
                fPos++;
            } else if (c == '"') {
                ReadString(&token);
            } else if (c == '\'') {
                // The cast to uint8 is needed because the cctype functions are undefined for
                // negative char values. A minus sign can only begin a number.
                ReadCode(&token);
            } else if (std::isdigit(uint8(c)) || c == '-') {
                ReadNumber(&token);
            } else if (std::isalpha(uint8(c)) || c == '_') {
                token.kind = TokenKind::Word;
                while (!AtEnd() && (std::isalnum(uint8(fSource[fPos])) || fSource[fPos] == '_'))
                    token.text += fSource[fPos++];
            } else {
                throw SourceError(fLine, "unexpected character '" + Printable(c) + "'");
            }
            tokens.push_back(std::move(token));
        }
    }

private:
    bool AtEnd() const { return fPos >= fSource.size(); }

    static std::string Printable(char c)
    {
        if (std::isprint(uint8(c)))
            return std::string(1, c);
        static const char digits[] = "0123456789abcdef";
        // An unprintable character appears in messages as its hex value, a byte of 7 as \x07.
        return std::string("\\x") + digits[uint8(c) >> 4] + digits[uint8(c) & 15];
    }

    void SkipSpaceAndComments()
    {
        while (!AtEnd()) {
            char c = fSource[fPos];
            if (c == '\n') {
                // The only place where the line count advances, so every newline that is accepted
                // has to pass through here.
                fLine++;
                fPos++;
            } else if (std::isspace(uint8(c))) {
                fPos++;
            } else if (c == '#') {
                // Stops at the newline without consuming it, so the next turn of the loop counts
                // the line. A '#' inside a string never gets here, as ReadString consumes it.
                while (!AtEnd() && fSource[fPos] != '\n')
                    fPos++;
            } else {
                return;
            }
        }
    }

    void ReadString(Token* token)
    {
        token->kind = TokenKind::String;
        const int startLine = fLine;
        fPos++; // the opening quote
        for (;;) {
            if (AtEnd() || fSource[fPos] == '\n')
                throw SourceError(startLine, "string is not closed on its line");
            char c = fSource[fPos++];
            if (c == '"')
                return;
            if (c != '\\') {
                token->text += c;
                continue;
            }
            if (AtEnd())
                throw SourceError(startLine, "string is not closed on its line");
            char e = fSource[fPos++];
            switch (e) {
            case '"': token->text += '"'; break;
            case '\\': token->text += '\\'; break;
            case 'n': token->text += '\n'; break;
            case 't': token->text += '\t'; break;
            case 'r': token->text += '\r'; break;
            // Takes just the one digit; there are no octal escapes, so \012 is a zero byte
            // followed by the characters 1 and 2.
            case '0': token->text += '\0'; break;
            case 'x': {
                // A digit missing at the end of the source counts as -1 and so fails like a wrong
                // one. Exactly two digits are taken: \x414 is the character A followed by 4.
                int high = fPos < fSource.size() ? HexDigitValue(fSource[fPos]) : -1;
                int low = fPos + 1 < fSource.size() ? HexDigitValue(fSource[fPos + 1]) : -1;
                if (high < 0 || low < 0)
                    throw SourceError(fLine, "\\x needs two hexadecimal digits");
                token->text += char(high * 16 + low);
                fPos += 2;
                break;
            }
            default:
                throw SourceError(fLine, "unknown escape '\\" + Printable(e) + "' in string");
            }
        }
    }

    void ReadCode(Token* token)
    {
        token->kind = TokenKind::Code;
        size_t end = fSource.find('\'', fPos + 1);
        // The difference is the number of characters between the quotes. The search stops at the
        // first closing quote, so a code cannot contain one.
        if (end == std::string_view::npos || end - fPos - 1 != 4)
            throw SourceError(fLine, "a type code is four characters in single quotes, as 'MIMS'");
        uint32 value = 0;
        for (size_t i = fPos + 1; i < end; i++) {
            // Only characters that the tools show as themselves, so a code prints as written.
            if (!platform::IsFourCCChar(uint8(fSource[i])))
                throw SourceError(fLine, "a type code is four printable characters");
            // The first character ends up in the highest byte: 'MIMS' becomes 0x4D494D53.
            value = value << 8 | uint8(fSource[i]);
        }
        token->text.assign(fSource.substr(fPos + 1, 4));
        token->number = value;
        fPos = end + 1;
    }

    void ReadNumber(Token* token)
    {
        token->kind = TokenKind::Number;
        size_t start = fPos;
        // The sign comes before any 0x prefix, so -0x10 is read as -16.
        bool negative = fSource[fPos] == '-';
        if (negative)
            fPos++;
        int base = 10;
        // A lone 0 at the end of the source has no character after it and stays decimal.
        if (fPos + 1 < fSource.size() && fSource[fPos] == '0'
            && (fSource[fPos + 1] == 'x' || fSource[fPos + 1] == 'X')) {
            base = 16;
            fPos += 2;
        }
        int64 value = 0;
        size_t digits = 0;
        // Runs over letters as well as digits, so 12ab is refused as one malformed number instead
        // of being split into a number and a word.
        while (!AtEnd() && std::isalnum(uint8(fSource[fPos]))) {
            int d = HexDigitValue(fSource[fPos]);
            if (d < 0 || d >= base)
                throw SourceError(fLine, "malformed number '"
                                      + std::string(fSource.substr(start, fPos - start + 1)) + "'");
            value = value * base + d;
            // Checked at every digit, so a long run of digits cannot overflow int64. It lets
            // 4294967296 through, which the range check after the loop refuses.
            if (value > kLargestNumber + 1)
                throw SourceError(fLine, "number does not fit in 32 bits");
            fPos++;
            digits++;
        }
        // Reached with no digits by a bare minus sign or a bare 0x.
        if (digits == 0)
            throw SourceError(fLine, "malformed number '"
                                  + std::string(fSource.substr(start, fPos - start)) + "'");
        value = negative ? -value : value;
        // Only now is the sign known to the value, so this is where -2147483649 is refused while
        // 4294967295 passes.
        if (value > kLargestNumber || value < kSmallestNumber)
            throw SourceError(fLine, "number does not fit in 32 bits");
        token->text.assign(fSource.substr(start, fPos - start));
        token->number = value;
    }

    std::string_view fSource;
    size_t fPos = 0;
    int fLine = 1;
};

} // namespace


std::vector<Token> Tokenize(std::string_view source)
{
    // Tokens own their text, so the source need only live through this call. The first error
    // throws SourceError, and no partial list is returned.
    return Lexer(source).Run();
}

std::string Describe(const Token& token)
{
    switch (token.kind) {
    case TokenKind::End: return "the end of the file";
    case TokenKind::Word: return "the word '" + token.text + "'";
    case TokenKind::Number: return "the number " + token.text;
    // The contents are left out; after escapes they can hold line breaks and zero bytes.
    case TokenKind::String: return "a string";
    case TokenKind::Code: return "the type code '" + token.text + "'";
    // Covers the braces and the pipe, whose text is the character itself.
    default: return "'" + token.text + "'";
    }
}

} // namespace kivel::rc
