// One door for everything the library says to R: errors, warnings and
// console lines. Numerical code includes only this light header, so it stays
// free of R's headers and can be reasoned about (and tested) as plain C++.
#ifndef TESSALY_BINDING_FACADE_H
#define TESSALY_BINDING_FACADE_H

#include <ostream>
#include <string>

namespace tessaly {

// Raise an error that reaches R as a condition of class
// c("Rcpp::exception", "C++Error", "error", "condition") with `message` as text.
[[noreturn]] void stop(const std::string& message);

// printf-style variant of stop() for the texts that carry %d placeholders.
[[noreturn]] void stopf(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));

// printf-style warning, cut at 8191 characters and handed to R's warning
// facility as one string. Execution continues afterwards.
void warningf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The console stream: prints through Rprintf and flushes R's console when a
// line is ended with std::endl.
std::ostream& console();

}  // namespace tessaly

#endif
