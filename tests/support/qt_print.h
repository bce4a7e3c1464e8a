#pragma once

#include <QString>

#include <ostream>

// Readable QString values in every test's failure output; one definition
// for all the test binaries, whichever support files they link.
void PrintTo(const QString &text, std::ostream *os);
