#include "Output.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <clocale>
#include <locale.h>
#include <unistd.h>
#include <wchar.h>

#include <CLI/CLI.hpp>

#include "ExitCodes.h"

namespace kivel::tool {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
size_t Utf8SequenceLength(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length;
    unsigned char low = 0x80, high = 0xbf; // the range of the second byte
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    }
    return length;
}

// `text` with each byte that is no part of a valid UTF-8 sequence replaced by U+FFFD, one for
// one, so that what a message or a file holds always makes a valid document.
std::string Utf8Only(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        size_t length = Utf8SequenceLength(text);
        if (length == 0) {
            out += kReplacement;
            length = 1;
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

template <typename T>
std::string Shortest(T value);

// The document, compact. The library lays out the structure and escapes the strings; numbers
// with a fraction are written here, as the shortest digits that read back: the library's
// Grisu2 is not always the shortest (a float's 4.8253875e+19 would come out as
// 4.8253875000000004e+19).
void Dump(const Json& value, std::string* out)
{
    switch (value.type()) {
    case Json::value_t::object: {
        *out += '{';
        bool first = true;
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (!first)
                *out += ',';
            first = false;
            *out += Json(member.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
            *out += ':';
            Dump(member.value(), out);
        }
        *out += '}';
        return;
    }
    case Json::value_t::array: {
        *out += '[';
        for (size_t i = 0; i < value.size(); ++i) {
            if (i > 0)
                *out += ',';
            Dump(value[i], out);
        }
        *out += ']';
        return;
    }
    case Json::value_t::number_float:
        *out += Shortest(value.get<double>());
        return;
    default:
        *out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
}

template <typename T>
std::string Shortest(T value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char text[64];
    std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// The code point of the valid sequence of `length` bytes at the start of `text`.
char32_t DecodeUtf8(std::string_view text, size_t length)
{
    static constexpr unsigned char kLeadBits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    char32_t point = static_cast<unsigned char>(text[0]) & kLeadBits[length];
    for (size_t i = 1; i < length; ++i)
        point = (point << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
    return point;
}

// The character widths of UTF-8, whatever locale the tool runs in: what a terminal shows
// does not depend on LC_CTYPE being set, and the tool never calls setlocale.
locale_t Utf8Locale()
{
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

} // namespace

size_t DisplayWidth(std::string_view text)
{
    const locale_t utf8 = Utf8Locale();
    const locale_t previous = utf8 != static_cast<locale_t>(0) ? uselocale(utf8) : static_cast<locale_t>(0);
    size_t width = 0;
    while (!text.empty()) {
        size_t length = Utf8SequenceLength(text);
        if (length == 0) {
            width += 1; // a stray byte, shown as one replacement character
            length = 1;
        } else if (length == 1) {
            width += 1;
        } else {
            // East Asian wide characters take two columns, combining marks none; what the
            // tables know nothing of (unassigned, no locale) is taken for one.
            const int columns = wcwidth(static_cast<wchar_t>(DecodeUtf8(text, length)));
            width += columns < 0 ? 1 : static_cast<size_t>(columns);
        }
        text.remove_prefix(length);
    }
    if (previous != static_cast<locale_t>(0))
        uselocale(previous);
    return width;
}

namespace {

int gOutputError = 0; // errno of the first failed write to standard output

void OutputFailed(int error)
{
    if (error == EPIPE) {
        // The reader is gone (`kivel monitor | head`): end as a program that never ignored
        // SIGPIPE would, without a message nobody asked for.
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
    }
    if (gOutputError == 0)
        gOutputError = error != 0 ? error : EIO;
}

} // namespace

bool IsPrintableText(std::string_view text)
{
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text.front());
        size_t length = Utf8SequenceLength(text);
        if (length == 0 || c == 0x7f || (c < 0x20 && c != '\t' && c != '\n' && c != '\r'))
            return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string JsonString(std::string_view text)
{
    return Json(Utf8Only(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ExactNumber(double value)
{
    return Shortest(value);
}

std::string ExactNumber(float value)
{
    return Shortest(value);
}

// The value goes into the array or object that is open, under the key given last; or is the
// document when nothing is open.
JsonWriter& JsonWriter::Put(Json value)
{
    if (fOpen.empty()) {
        fRoot = std::move(value);
        fText.clear();
        Dump(fRoot, &fText);
    } else if (fOpen.back().is_array()) {
        fOpen.back().push_back(std::move(value));
    } else {
        fOpen.back()[fKeys.back()] = std::move(value);
    }
    return *this;
}

JsonWriter::JsonWriter() = default;
JsonWriter::~JsonWriter() = default;

JsonWriter& JsonWriter::BeginObject()
{
    fOpen.push_back(Json::object());
    fKeys.emplace_back();
    return *this;
}

JsonWriter& JsonWriter::EndObject()
{
    return EndArray();
}

JsonWriter& JsonWriter::BeginArray()
{
    fOpen.push_back(Json::array());
    fKeys.emplace_back();
    return *this;
}

JsonWriter& JsonWriter::EndArray()
{
    Json done = std::move(fOpen.back());
    fOpen.pop_back();
    fKeys.pop_back();
    return Put(std::move(done));
}

JsonWriter& JsonWriter::Key(std::string_view name)
{
    fKeys.back() = Utf8Only(name);
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view text)
{
    return Put(Json(Utf8Only(text)));
}

JsonWriter& JsonWriter::Int(int64 value)
{
    return Put(Json(static_cast<std::int64_t>(value)));
}

JsonWriter& JsonWriter::Unsigned(uint64 value)
{
    return Put(Json(static_cast<std::uint64_t>(value)));
}

JsonWriter& JsonWriter::Double(double value)
{
    // JSON has no number that is not finite, and the library would make it null.
    return Put(std::isfinite(value) ? Json(value) : Json(ExactNumber(value)));
}

JsonWriter& JsonWriter::Float(float value)
{
    // The library keeps doubles: the float goes in as the double its own shortest digits
    // name, which is written back in as few digits (0.1, not 0.10000000149011612).
    if (!std::isfinite(value))
        return Put(Json(ExactNumber(value)));
    return Put(Json(std::strtod(ExactNumber(value).c_str(), nullptr)));
}

JsonWriter& JsonWriter::Bool(bool value)
{
    return Put(Json(value));
}

JsonWriter& JsonWriter::Null()
{
    return Put(Json(nullptr));
}

JsonWriter& JsonWriter::Raw(std::string_view json)
{
    Json parsed = Json::parse(json.begin(), json.end(), nullptr, false);
    // What our own writers made always parses; anything else is kept as the text it was.
    return Put(parsed.is_discarded() ? Json(Utf8Only(json)) : std::move(parsed));
}

std::string Rfc3339Utc(int64 micros)
{
    // Floor division: a time before 1970 still has its microseconds between 0 and 999999.
    int64 seconds = micros / 1000000;
    int64 fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    const time_t whole = static_cast<time_t>(seconds);
    tm utc;
    ::gmtime_r(&whole, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(fraction));
    return text;
}

void AddListingOptions(CLI::App* command, ListingOptions* options, bool withLegend)
{
    command->add_flag("--json", options->json, "Write JSON instead of text");
    if (withLegend)
        command->add_flag_callback("--no-legend", [options] { options->legend = false; },
                                   "Leave out the header line");
}

Cell::Cell(std::string value) : text(std::move(value)), json(JsonString(text)) {}

Cell::Cell(const char* value) : Cell(std::string(value)) {}

Cell Cell::Integer(int64 value)
{
    return WithJson(std::to_string(value), std::to_string(value));
}

Cell Cell::WithJson(std::string text, std::string json)
{
    Cell cell(std::move(text));
    cell.json = std::move(json);
    return cell;
}

Table::Table(std::vector<Column> columns) : fColumns(std::move(columns)) {}

void Table::AddRow(std::vector<Cell> cells)
{
    cells.resize(fColumns.size(), Cell::WithJson("", "null"));
    fRows.push_back(std::move(cells));
}

std::string Table::Text(bool legend) const
{
    std::vector<size_t> shown;
    for (size_t i = 0; i < fColumns.size(); ++i) {
        if (fColumns[i].inText)
            shown.push_back(i);
    }
    // Sized to the legend even when it is left out: a script that drops the first line of a
    // listing gets what --no-legend prints.
    std::vector<size_t> widths(fColumns.size(), 0);
    for (size_t column : shown) {
        widths[column] = DisplayWidth(fColumns[column].header);
        for (const std::vector<Cell>& row : fRows)
            widths[column] = std::max(widths[column], DisplayWidth(row[column].text));
    }
    std::string out;
    auto line = [&](auto textOf) {
        std::string text;
        for (size_t k = 0; k < shown.size(); ++k) {
            const size_t column = shown[k];
            const std::string& value = textOf(column);
            const std::string padding(widths[column] - DisplayWidth(value), ' ');
            const bool last = k + 1 == shown.size();
            if (k > 0)
                text += "  ";
            if (fColumns[column].align == Column::Align::kRight)
                text += padding + value;
            else
                text += last ? value : value + padding;
        }
        out += text + "\n";
    };
    if (legend)
        line([&](size_t column) -> const std::string& { return fColumns[column].header; });
    for (const std::vector<Cell>& row : fRows)
        line([&](size_t column) -> const std::string& { return row[column].text; });
    return out;
}

std::string Table::Json() const
{
    JsonWriter json;
    json.BeginArray();
    for (const std::vector<Cell>& row : fRows) {
        json.BeginObject();
        for (size_t i = 0; i < fColumns.size(); ++i)
            json.Key(fColumns[i].key).Raw(row[i].json);
        json.EndObject();
    }
    json.EndArray();
    return json.Text();
}

void Table::Print(const ListingOptions& options) const
{
    kivel::tool::Print(options.json ? Json() + "\n" : Text(options.legend));
}

bool Print(std::string_view text)
{
    if (gOutputError != 0)
        return false;
    if (text.empty())
        return true;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        OutputFailed(errno);
        return false;
    }
    return true;
}

bool Flush()
{
    if (gOutputError != 0)
        return false;
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        OutputFailed(errno);
        return false;
    }
    return true;
}

std::string OutputErrorText()
{
    return gOutputError == 0 ? std::string() : std::strerror(gOutputError);
}

int FinishOutput(int status)
{
    if (Flush())
        return status;
    std::fprintf(stderr, "kivel: cannot write to standard output: %s\n", OutputErrorText().c_str());
    return status == kExitOk ? kExitIo : status;
}

int Complain(std::string_view who, int exitCode, std::string_view message)
{
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(who.size()), who.data(), static_cast<int>(message.size()),
                 message.data());
    return exitCode;
}

bool ColourFor(int fd)
{
    if (::isatty(fd) != 1)
        return false;
    const char* noColour = std::getenv("NO_COLOR");
    if (noColour != nullptr && *noColour != '\0')
        return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

} // namespace kivel::tool
