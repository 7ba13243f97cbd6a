// What every subcommand of kivel writes, written one way: tables for people (aligned columns
// under a legend line that --no-legend drops), JSON for programs (--json), colour only on a
// terminal, and standard output watched for write errors, which end the run with a message.
//
// Everything here writes from the calling thread; the tool is one thread at a time (the
// monitor writes from its application's loop only).
#ifndef KIVEL_TOOLS_OUTPUT_H
#define KIVEL_TOOLS_OUTPUT_H

#include <string>
#include <string_view>
#include <vector>

#include <SupportDefs.h>
#include <nlohmann/json.hpp>

namespace CLI {
class App;
}

namespace kivel::tool {

// --- JSON (RFC 8259). Texts are UTF-8: a byte that is not part of a valid UTF-8 sequence is
// written as U+FFFD, so the document stays valid whatever a message or a file holds.

// Whether `text` is valid UTF-8 without control characters but tab, newline and carriage
// return: what may go to a terminal as it is.
bool IsPrintableText(std::string_view text);

// `text` as a JSON string, quotes included.
std::string JsonString(std::string_view text);

// The shortest decimal text that reads back (strtod, strtof, any JSON parser) as exactly the
// same value: 0.1 for 0.1, 3.141592653589793 for pi, 5e-324 for the least double. Not finite
// values come out as "nan", "inf" and "-inf".
std::string ExactNumber(double value);
std::string ExactNumber(float value);

// Builds one JSON value, compact, on one line (with nlohmann-json). Nesting is kept track of
// here; the caller says what comes in which order, and closes what it opens.
class JsonWriter {
public:
    JsonWriter();
    ~JsonWriter();

    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    // The name of the next member of the object that is open.
    JsonWriter& Key(std::string_view name);

    JsonWriter& String(std::string_view text);
    JsonWriter& Int(int64 value);
    JsonWriter& Unsigned(uint64 value);
    // A number that reads back exactly; a value that is not finite, which JSON has no number
    // for, is written as the string "nan", "inf" or "-inf".
    JsonWriter& Double(double value);
    JsonWriter& Float(float value);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();
    // A JSON text made elsewhere (by another writer, or a Cell), put in as it is.
    JsonWriter& Raw(std::string_view json);

    // A member at once: its key and its value.
    JsonWriter& Member(std::string_view key, std::string_view text) { return Key(key).String(text); }
    JsonWriter& Member(std::string_view key, const char* text) { return Key(key).String(text); }
    JsonWriter& IntMember(std::string_view key, int64 value) { return Key(key).Int(value); }
    JsonWriter& BoolMember(std::string_view key, bool value) { return Key(key).Bool(value); }

    // The document, once everything opened has been closed.
    const std::string& Text() const { return fText; }

private:
    // Members in the order they were given, as the manual pages list them.
    using Json = nlohmann::ordered_json;

    JsonWriter& Put(Json value);

    Json fRoot;
    std::vector<Json> fOpen;        // the arrays and objects open, innermost last
    std::vector<std::string> fKeys; // one per open one: the key of an object's next member
    std::string fText;
};

// --- Times. For programs, one form everywhere: RFC 3339 in UTC, to the microsecond
// ("2027-01-04T07:30:00.000000Z"), so that no reader needs the writer's time zone.
std::string Rfc3339Utc(int64 microsSinceEpoch);

// --- Listings: the same rows as aligned text or as a JSON array of objects.

// What --json and --no-legend chose.
struct ListingOptions {
    bool json = false;
    bool legend = true;
};

// Gives `command` the options --json and (unless `withLegend` is false, for a command whose
// output has no legend line) --no-legend, which fill `options`; it must outlive the parse.
void AddListingOptions(CLI::App* command, ListingOptions* options, bool withLegend = true);

// The columns `text` takes on a terminal: two for an East Asian wide character, none for a
// combining mark, one for anything else (a byte that is no UTF-8 included).
size_t DisplayWidth(std::string_view text);

struct Column {
    enum class Align { kLeft, kRight };

    std::string header; // in the legend line
    std::string key;    // the member's name in JSON
    Align align = Align::kLeft;
    bool inText = true; // false: a member of the JSON only
};

// One value of a row, as people read it and as JSON.
struct Cell {
    Cell(std::string text);
    Cell(const char* text);
    static Cell Integer(int64 value);
    // A value with a JSON form of its own (a number, a boolean, null).
    static Cell WithJson(std::string text, std::string json);

    std::string text;
    std::string json;
};

class Table {
public:
    explicit Table(std::vector<Column> columns);

    // One row, a cell per column in the columns' order.
    void AddRow(std::vector<Cell> cells);
    bool Empty() const { return fRows.empty(); }

    // The columns that are text separated by two spaces and each as wide as its widest cell
    // (the last one not padded), under the legend when `legend` is true.
    std::string Text(bool legend) const;
    // A JSON array with one object per row, its members in the columns' order.
    std::string Json() const;
    // Text or JSON, as `options` say, on standard output.
    void Print(const ListingOptions& options) const;

private:
    std::vector<Column> fColumns;
    std::vector<std::vector<Cell>> fRows;
};

// --- Standard output. Every subcommand writes through these, so that a failed write is
// noticed wherever it happens. A reader that has gone away (EPIPE) ends the program quietly,
// as SIGPIPE would have; any other failure is reported once, by FinishOutput.

// False once writing to standard output has failed.
bool Print(std::string_view text);
// Pushes out what is buffered; false once writing has failed.
bool Flush();
// Why writing failed, as strerror says it; empty while nothing failed.
std::string OutputErrorText();
// The end of a run: flushes, and when standard output failed says so on standard error and
// gives kExitIo in place of a successful `status`.
int FinishOutput(int status);

// --- Messages and colour.

// Writes "who: message" on standard error and gives back `exitCode`, for one-line returns.
int Complain(std::string_view who, int exitCode, std::string_view message);

// Whether to colour what goes to descriptor `fd`: only when it is a terminal, and never when
// NO_COLOR is set to anything but an empty value, or TERM is "dumb".
bool ColourFor(int fd);

// The escape sequences of the few styles the tool uses.
namespace style {
constexpr const char* kFailure = "\033[1;31m"; // bold red
constexpr const char* kWarning = "\033[33m";   // yellow
constexpr const char* kDim = "\033[2m";
constexpr const char* kBold = "\033[1m";
constexpr const char* kReset = "\033[0m";
} // namespace style

} // namespace kivel::tool

#endif
