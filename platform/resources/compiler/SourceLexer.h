// Splits a resource source into tokens, each with the line it stands on.
//
// Tokens: words (letters, digits, '_'; not starting with a digit), numbers (decimal or 0x hex,
// optionally negative), strings in double quotes (escapes \" \\ \n \t \r \0 \xHH), four-
// character codes in single quotes ('MIMS'), and the punctuation { } |. A '#' outside a string
// starts a comment that runs to the end of the line.
#ifndef KIVEL_PLATFORM_RESOURCES_COMPILER_SOURCE_LEXER_H
#define KIVEL_PLATFORM_RESOURCES_COMPILER_SOURCE_LEXER_H

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "SupportDefs.h"

namespace kivel::rc {

// A mistake in the source, at a line (1 is the first).
struct SourceError : std::runtime_error {
    SourceError(int line, const std::string& message) : std::runtime_error(message), line(line) {}
    int line;
};

enum class TokenKind { End, Word, Number, String, Code, OpenBrace, CloseBrace, Pipe };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text; // a word's spelling, a string's decoded bytes
    int64 number = 0; // a number's value, a code's 32-bit value
    int line = 0;
};

// The tokens of `source`, ending with one End token. Throws SourceError.
std::vector<Token> Tokenize(std::string_view source);

// How a token is named in messages: "'{'", "the word 'flags'", "the end of the file", ...
std::string Describe(const Token& token);

} // namespace kivel::rc

#endif
