#include "vorn/table.hpp"

#include <vector>

#include "base/io.hpp"
#include "base/quote.hpp"

namespace vorn::cli {
namespace {

struct Cell {
  std::string text;
  std::size_t width = 0;  // in code points
};
using Line = std::vector<Cell>;  // the last cell is the text after the last tab

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    auto [cp, len] = base::DecodeRune(s);
    s.remove_prefix(len);
    ++n;
  }
  return n;
}

struct Formatter {
  const std::vector<Line>& lines;
  std::vector<bool> endsWithNewline;
  std::vector<std::size_t> widths;
  std::string out;

  void writeLines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const auto& line = lines[i];
      for (std::size_t j = 0; j < line.size(); ++j) {
        out += line[j].text;
        if (j < widths.size() && j + 1 < line.size())
          out.append(widths[j] > line[j].width ? widths[j] - line[j].width : 0, ' ');
      }
      if (endsWithNewline[i]) out += '\n';
    }
  }

  // Column blocks: consecutive lines that have a cell in the current column share its width.
  void format(std::size_t line0, std::size_t line1) {
    const std::size_t column = widths.size();
    for (std::size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= lines[cur].size()) continue;
      writeLines(line0, cur);
      line0 = cur;
      std::size_t width = 0;
      for (; cur < line1; ++cur) {
        if (column + 1 >= lines[cur].size()) break;
        width = std::max(width, lines[cur][column].width + 2);
      }
      widths.push_back(width);
      format(line0, cur);
      widths.pop_back();
      line0 = cur;
      if (cur == line1) return;  // the block ran to the end: everything is written
      --cur;                     // look at the line that ended the block again
    }
    writeLines(line0, line1);
  }
};

}  // namespace

std::string tableWriter::Format() const {
  std::vector<Line> lines;
  std::vector<bool> nl;
  std::size_t start = 0;
  while (start < buf_.size()) {
    auto end = buf_.find('\n', start);
    bool hasNl = end != std::string::npos;
    std::string_view text(buf_.data() + start, (hasNl ? end : buf_.size()) - start);
    Line line;
    std::size_t s = 0;
    for (;;) {
      auto tab = text.find('\t', s);
      auto cell = text.substr(s, tab == std::string_view::npos ? std::string_view::npos : tab - s);
      line.push_back({std::string(cell), codePoints(cell)});
      if (tab == std::string_view::npos) break;
      s = tab + 1;
    }
    lines.push_back(std::move(line));
    nl.push_back(hasNl);
    start = hasNl ? end + 1 : buf_.size();
  }
  Formatter f{lines, nl, {}, {}};
  f.format(0, lines.size());
  return f.out;
}

base::Result<void> tableWriter::Flush() {
  auto text = Format();
  buf_.clear();
  return base::WriteAll(fd_, base::AsBytes(text));
}

}  // namespace vorn::cli
