/*
 * Makes text fit for output by lines. aligned_columns() takes two passes, because a column's width
 * is known only after the last row: the first cleans and measures the cells, the second pads them.
 * Cleaning comes first so that both passes count the same characters.
 */
#include "cli/text_lines.h"

#include <algorithm>
#include <limits>

#include "diag/log_file.h"
#include "text/utf8.h"

namespace cli {
namespace {

std::size_t characters(const std::string& text) { return text::split_characters(text).size(); }

}  // namespace

std::string single_line(std::string_view text) {
    return diag::one_line(text, std::numeric_limits<std::size_t>::max());
}

std::string aligned_columns(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::vector<std::string>> cells;
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        std::vector<std::string> line;
        for (std::size_t column = 0; column < row.size(); ++column) {
            line.push_back(single_line(row[column]));
            // Grows with the longest row seen, so rows may differ in length.
            if (widths.size() <= column) widths.push_back(0);
            widths[column] = std::max(widths[column], characters(line.back()));
        }
        cells.push_back(std::move(line));
    }
    std::string out;
    for (const auto& line : cells) {
        std::string text;
        for (std::size_t column = 0; column < line.size(); ++column) {
            text += line[column];
            // The width is never below the cell's own count, so the subtraction cannot wrap: width
            // 5 and a cell of 3 give 4 spaces.
            if (column + 1 < line.size())
                text.append(widths[column] - characters(line[column]) + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text + "\n";
    }
    return out;
}

std::string json_line(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace cli
