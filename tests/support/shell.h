// Asking a system tool (xmllint, xprop, icns2png, desktop-file-validate) from a test.
// Paths and expressions are put in single quotes: test code passes none that hold one.
#pragma once

#include <string>

namespace kvitor::test {

// Runs `command` through /bin/sh and returns what it printed on standard output (the command
// redirects its error output itself when that matters). Test code only: the command is ours.
std::string output_of(const std::string& command);

// The same, and the exit status (-1 when it did not end normally).
int status_of(const std::string& command, std::string* output = nullptr);

// An XPath 1.0 expression's value over an XML file, as xmllint prints it (last line break off);
// xmllint's error text when it fails.
std::string xpath(const std::string& file, const std::string& expression);

}  // namespace kvitor::test
