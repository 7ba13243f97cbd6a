/*
 * Turns infix predicate text into a tree in one pass, with a single position that only moves
 * forward. The grammar levels call each other downwards: Or calls And, And calls Unary, and Unary
 * handles "!" and parentheses or leaves the rest to Comparison, which reads an attribute, an
 * operator and a literal. Failure is a null pointer or false that is passed straight up, without
 * trying another reading. ParsePredicate turns it into a status and hands the tree over only when
 * the whole text was consumed.
 */
#include "QueryParser.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "HexDigit.h"

namespace kivel::platform::storage {

namespace {

bool IsBareChar(char c)
{
    // strchr also finds the terminating zero of its list, so without the explicit test a zero byte
    // would pass as a bare character.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || (c != '\0' && std::strchr("_:.-/@+", c) != nullptr);
}

// How deeply parentheses and "!" may nest in a text. The tree's own depth is bounded when its
// nodes are made; this bounds the recursion of the parser, and leaves room for the brackets that
// printing adds (two levels for each "!"), so that every printed tree parses again.
constexpr int kMaxNesting = 3 * kMaxPredicateDepth;

// A recursive-descent parser over the text; every step checks the bytes left, and the nesting
// is bounded so that no text can exhaust the stack.
class Parser {
public:
    explicit Parser(std::string_view text) : fText(text) {}

    std::unique_ptr<PredicateNode> Parse()
    {
        auto tree = Or(0);
        SkipSpace();
        // Or stops at the first thing it cannot continue with, so text left over is an error: in
        // "a==1 )" the bracket remains.
        if (!tree || fPos != fText.size())
            return nullptr;
        return tree;
    }

private:
    // && binds tighter than ||, so a==1 || b==2 && c==3 groups the last two. Chains lean left and
    // each join adds a level: 64 comparisons in a row reach depth 64, and a 65th makes MakeLogical
    // return null, which ends the loop and fails the parse.
    std::unique_ptr<PredicateNode> Or(int depth)
    {
        auto left = And(depth);
        while (left && Accept("||")) {
            auto right = And(depth);
            if (!right)
                return nullptr;
            left = MakeLogical(B_OR, std::move(left), std::move(right));
        }
        return left;
    }

    std::unique_ptr<PredicateNode> And(int depth)
    {
        auto left = Unary(depth);
        while (left && Accept("&&")) {
            auto right = Unary(depth);
            if (!right)
                return nullptr;
            left = MakeLogical(B_AND, std::move(left), std::move(right));
        }
        return left;
    }

    // "!" takes just the next operand, a whole comparison or a bracketed group: !a==1 && b==2
    // negates only a==1. Both "!" and "(" pass depth + 1, so every way of recursing counts towards
    // the nesting limit.
    std::unique_ptr<PredicateNode> Unary(int depth)
    {
        if (depth >= kMaxNesting)
            return nullptr;
        SkipSpace();
        // "!" followed by "=" would be the start of "!=", which needs an attribute first.
        if (Peek() == '!' && Peek(1) != '=') {
            ++fPos;
            auto operand = Unary(depth + 1);
            return operand ? MakeLogical(B_NOT, std::move(operand), nullptr) : nullptr;
        }
        if (Peek() == '(') {
            ++fPos;
            auto inner = Or(depth + 1);
            if (!inner || !Accept(")"))
                return nullptr;
            return inner;
        }
        return Comparison();
    }

    std::unique_ptr<PredicateNode> Comparison()
    {
        std::string attr;
        SkipSpace();
        // Quotes allow characters a bare name cannot hold, such as spaces. They do not change the
        // meaning: "name" in quotes is still the entry's own name.
        if (Peek() == '"') {
            if (!QuotedString(attr) || attr.empty())
                return nullptr;
        } else {
            size_t start = fPos;
            while (fPos < fText.size() && IsBareChar(fText[fPos]))
                ++fPos;
            if (fPos == start)
                return nullptr;
            attr.assign(fText.substr(start, fPos - start));
        }

        query_op op = Operator();
        if (op == B_INVALID_OP)
            return nullptr;

        Literal value;
        SkipSpace();
        if (Peek() == '"') {
            StringValue text;
            if (!QuotedString(text.text))
                return nullptr;
            // No space is skipped here, so the i must touch the closing quote; in "abc" i it is
            // left over and the parse fails.
            if (Peek() == 'i') {
                text.caseInsensitive = true;
                ++fPos;
            }
            value = std::move(text);
        } else if (!Number(value)) {
            return nullptr;
        }
        auto node = MakeComparison(op, std::move(attr), std::move(value));
        // Refuses comparisons such as name==5 or size*=5, where a number stands in place of the
        // string that is needed.
        return IsWellTyped(*node) ? std::move(node) : nullptr;
    }

    query_op Operator()
    {
        SkipSpace();
        static constexpr struct {
            const char* text;
            query_op op;
        } kOperators[] = {
            {"==", B_EQ}, {"!=", B_NE}, {">=", B_GE}, {"<=", B_LE}, {"*=", B_CONTAINS},
            {"^=", B_BEGINS_WITH}, {"$=", B_ENDS_WITH}, {">", B_GT}, {"<", B_LT},
        };
        // The first match wins, so ">=" and "<=" must stay ahead of ">" and "<". Otherwise a>=1
        // would be read as ">" and then fail on "=1".
        for (const auto& candidate : kOperators) {
            if (Accept(candidate.text))
                return candidate.op;
        }
        return B_INVALID_OP;
    }

    // A quoted string at fPos; its bytes without the quotes and with escapes undone.
    bool QuotedString(std::string& out)
    {
        ++fPos; // the opening quote
        out.clear();
        while (fPos < fText.size()) {
            char c = fText[fPos++];
            if (c == '"')
                return true;
            // StringValue text must hold no zero byte, so one is refused here, after a backslash,
            // and when written as \x00.
            if (c == '\0')
                return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (fPos >= fText.size())
                return false;
            char escaped = fText[fPos++];
            if (escaped == 'n') {
                out.push_back('\n');
            } else if (escaped == 't') {
                out.push_back('\t');
            } else if (escaped == 'x') {
                if (fPos + 2 > fText.size())
                    return false;
                int high = HexDigitValue(fText[fPos]);
                int low = HexDigitValue(fText[fPos + 1]);
                if (high < 0 || low < 0 || (high == 0 && low == 0))
                    return false;
                // For \x41 the digits are 4 and 1, giving 4 * 16 + 1 = 65, the letter A.
                out.push_back(static_cast<char>(high * 16 + low));
                fPos += 2;
            } else if (escaped == '\0') {
                return false;
            } else {
                out.push_back(escaped);
            }
        }
        return false; // no closing quote
    }

    // Scans ahead for everything that could belong to the number, then requires from_chars to
    // consume all of it. So 1.2.3 is scanned whole, conversion stops after 1.2, and the literal is
    // refused.
    bool Number(Literal& value)
    {
        size_t start = fPos;
        if (Peek() == '-' || Peek() == '+')
            ++fPos;
        bool hex = Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X');
        if (hex)
            fPos += 2;
        size_t digitsStart = fPos;
        bool floating = false;
        while (fPos < fText.size()) {
            char c = fText[fPos];
            if ((c >= '0' && c <= '9') || (hex && HexDigitValue(c) >= 0)) {
                ++fPos;
            } else if (!hex && (c == '.' || c == 'e' || c == 'E'
                                || ((c == '-' || c == '+') && (fText[fPos - 1] == 'e' || fText[fPos - 1] == 'E')))) {
                // Makes the literal a double even if its value is whole: 5 is an int64, but 5.0
                // and 5e0 are doubles.
                floating = true;
                ++fPos;
            } else {
                break;
            }
        }
        if (fPos == digitsStart)
            return false;
        std::string_view number = fText.substr(start, fPos - start);
        bool negative = number.front() == '-';
        // from_chars accepts no plus sign, and the integer branch needs an unsigned magnitude, so
        // the sign is applied afterwards.
        if (number.front() == '-' || number.front() == '+')
            number.remove_prefix(1);
        const char* first = number.data();
        const char* last = number.data() + number.size();
        if (floating) {
            double parsed;
            auto [end, error] = std::from_chars(first, last, parsed);
            if (error != std::errc() || end != last || !std::isfinite(parsed))
                return false;
            value = negative ? -parsed : parsed;
            return true;
        }
        uint64 magnitude;
        // from_chars does not accept a 0x prefix, so it is stepped over; -0x1F gives magnitude 31
        // and the value -31.
        auto [end, error] = std::from_chars(hex ? first + 2 : first, last, magnitude, hex ? 16 : 10);
        if (error != std::errc() || end != last)
            return false;
        // The negative range reaches one further: -9223372036854775808 is accepted, while the same
        // digits without the minus are refused.
        if (negative ? magnitude > uint64(INT64_MAX) + 1 : magnitude > uint64(INT64_MAX))
            return false;
        // Negated while still unsigned, because the magnitude of INT64_MIN does not fit in an
        // int64.
        value = negative ? static_cast<int64>(0 - magnitude) : static_cast<int64>(magnitude);
        return true;
    }

    void SkipSpace()
    {
        while (fPos < fText.size()
               && (fText[fPos] == ' ' || fText[fPos] == '\t' || fText[fPos] == '\n' || fText[fPos] == '\r'))
            ++fPos;
    }

    // Leading space is consumed even when the token does not match, which is harmless since space
    // separates tokens anyway. fPos never passes the end, so substr cannot throw; near the end it
    // yields a shorter piece that simply fails to match.
    bool Accept(std::string_view token)
    {
        SkipSpace();
        if (fText.substr(fPos, token.size()) != token)
            return false;
        fPos += token.size();
        return true;
    }

    // Gives a zero byte past the end, so callers can test for a character without a bounds check.
    char Peek(size_t ahead = 0) const
    {
        return fPos + ahead < fText.size() ? fText[fPos + ahead] : '\0';
    }

    std::string_view fText;
    size_t fPos = 0;
};

} // namespace

status_t ParsePredicate(std::string_view text, std::unique_ptr<PredicateNode>& tree)
{
    if (text.size() > kMaxPredicateText)
        return B_BAD_VALUE;
    auto parsed = Parser(text).Parse();
    if (!parsed)
        return B_BAD_VALUE;
    // Assigned only after success, so the caller's old tree survives a failed parse.
    tree = std::move(parsed);
    return B_OK;
}

} // namespace kivel::platform::storage
