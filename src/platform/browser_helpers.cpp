// Pure helpers of the browser driver: Windows command-line quoting, the C runtime's
// inherited-handle block, base64. Compiled everywhere so tests check them on any system.
#include "platform/browser_process.h"

namespace kvitor::browser::detail {

namespace {

// One argument after the program name, quoted so that CommandLineToArgvW (and the C
// runtime) give it back unchanged: backslashes are literal unless they precede a quote.
void append_quoted(std::string& out, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // they precede the closing quote
  out += '"';
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) line += ' ';
    // The program name is read up to the closing quote, without backslash rules.
    if (i == 0)
      line += '"' + args[0] + '"';
    else
      append_quoted(line, args[i]);
  }
  return line;
}

std::vector<unsigned char> crt_handle_buffer(const std::vector<std::optional<std::uint64_t>>& pipes,
                                             std::size_t handle_size) {
  constexpr unsigned char FOPEN = 0x01, FPIPE = 0x08;
  const auto n = static_cast<std::uint32_t>(pipes.size());
  std::vector<unsigned char> out;
  out.reserve(4 + n * (1 + handle_size));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
  for (const auto& p : pipes) out.push_back(p ? (FOPEN | FPIPE) : 0);
  for (const auto& p : pipes) {
    const std::uint64_t h = p ? *p : ~std::uint64_t{0};  // INVALID_HANDLE_VALUE is -1
    for (std::size_t i = 0; i < handle_size; ++i)
      out.push_back(i < 8 ? static_cast<unsigned char>(h >> (8 * i)) : 0);
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace kvitor::browser::detail
