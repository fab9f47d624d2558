// Texts are byte strings inside the window (UTF-8 once read from lang.ini);
// they become Qt text only where they meet a widget.
#pragma once

#include <QString>
#include <string>

QString ToQt(const std::string& bytes);
std::string FromQt(const QString& text);
