// The text forms of an alert: the one line and the framed box.
#include <algorithm>
#include <cctype>

#include "AlertData.h"

namespace kivel::platform::interface {

namespace {

// Columns a UTF-8 string takes on a terminal, one per character: close enough for the
// messages alerts carry, and it never splits a character.
size_t Columns(const std::string& text)
{
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The byte length of the first `columns` characters of `text`.
size_t BytesOfColumns(const std::string& text, size_t columns)
{
    size_t bytes = 0;
    size_t seen = 0;
    while (bytes < text.size()) {
        if ((static_cast<unsigned char>(text[bytes]) & 0xC0) != 0x80) {
            if (seen == columns)
                break;
            ++seen;
        }
        ++bytes;
    }
    return bytes;
}

// Control characters would break the frame; tabs and the like become spaces.
std::string Printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    return out;
}

// Breaks `text` into lines of at most `width` columns: at its own line breaks, else at the last
// space that fits (that one space is dropped), else in the middle of a long word. Spaces inside
// a line are kept as they are.
std::vector<std::string> Wrap(const std::string& text, size_t width)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        std::string paragraph = Printable(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        while (Columns(paragraph) > width) {
            size_t limit = BytesOfColumns(paragraph, width);
            size_t space = paragraph.rfind(' ', limit);
            if (space == std::string::npos || space == 0) {
                lines.push_back(paragraph.substr(0, limit));
                paragraph.erase(0, limit);
            } else {
                lines.push_back(paragraph.substr(0, space));
                paragraph.erase(0, space + 1);
            }
        }
        lines.push_back(paragraph);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::string ButtonRow(const AlertData& alert)
{
    // The usual button is as wide as a label of six characters.
    constexpr size_t kUsualLabel = 6;
    size_t widest = 0;
    for (const std::string& label : alert.buttons)
        widest = std::max(widest, Columns(label));
    std::string row;
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
        std::string label = Printable(alert.buttons[i]);
        size_t inner = Columns(label);
        if (alert.width == B_WIDTH_FROM_WIDEST)
            inner = widest;
        else if (alert.width == B_WIDTH_AS_USUAL)
            inner = std::max(inner, kUsualLabel);
        size_t padding = inner - Columns(label);
        if (!row.empty())
            row.append("  ");
        row.append("[ ").append(padding / 2, ' ').append(label).append(padding - padding / 2, ' ').append(" ]");
    }
    return row;
}

} // namespace

const char* AlertTypeName(alert_type type)
{
    switch (type) {
    case B_EMPTY_ALERT: return "empty";
    case B_INFO_ALERT: return "info";
    case B_IDEA_ALERT: return "idea";
    case B_WARNING_ALERT: return "warning";
    case B_STOP_ALERT: return "stop";
    }
    return "alert";
}

std::string AlertLine(const AlertData& alert)
{
    std::string line = "alert (";
    line.append(AlertTypeName(alert.type)).append("): ");
    for (char c : alert.text)
        line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    line.push_back('\n');
    return line;
}

std::string AlertBox(const AlertData& alert, int columns)
{
    std::string heading;
    if (alert.type != B_EMPTY_ALERT)
        heading.append("[").append(AlertTypeName(alert.type)).append("]");
    if (!alert.title.empty()) {
        if (!heading.empty())
            heading.push_back(' ');
        heading.append(Printable(alert.title));
    }
    std::string buttons = ButtonRow(alert);

    // Two columns of frame and two of margin around the content.
    size_t room = columns > 8 ? static_cast<size_t>(columns) - 4 : 4;
    size_t width = Columns(buttons);
    for (const std::string& line : Wrap(alert.text, SIZE_MAX))
        width = std::max(width, Columns(line));
    width = std::max(width, Columns(heading));
    width = std::max(std::min(width, room), Columns(buttons));

    std::vector<std::string> rows;
    if (!heading.empty()) {
        for (std::string& line : Wrap(heading, width))
            rows.push_back(std::move(line));
        rows.emplace_back();
    }
    for (std::string& line : Wrap(alert.text, width))
        rows.push_back(std::move(line));
    rows.emplace_back();
    rows.push_back(std::string(width - Columns(buttons), ' ') + buttons);

    std::string border = "+" + std::string(width + 2, '-') + "+\n";
    std::string box = border;
    for (const std::string& row : rows)
        box.append("| ").append(row).append(width - Columns(row), ' ').append(" |\n");
    box.append(border);

    box.append("Press Enter for ").append(Printable(alert.buttons.back()));
    if (alert.buttons.size() > 1)
        box.append(", or type 1-").append(std::to_string(alert.buttons.size())).append(" and Enter");
    box.append(": ");
    return box;
}

int AlertAnswer(const AlertData& alert, const std::string& line)
{
    std::string answer = line;
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())))
        answer.pop_back();
    answer.erase(0, answer.find_first_not_of(" \t"));
    int count = static_cast<int>(alert.buttons.size());
    if (answer.empty())
        return count - 1;
    if (answer.size() == 1) {
        if (answer[0] >= '1' && answer[0] < '1' + count)
            return answer[0] - '1';
        for (int i = 0; i < count; ++i) {
            if (alert.shortcuts[i] != 0 && alert.shortcuts[i] == answer[0])
                return i;
        }
    }
    for (int i = 0; i < count; ++i) {
        const std::string& label = alert.buttons[i];
        if (label.size() == answer.size()
            && std::equal(label.begin(), label.end(), answer.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               }))
            return i;
    }
    return -1;
}

} // namespace kivel::platform::interface
