// One door between the library and R: the library's errors become R errors
// here, and its warnings, progress lines and interrupt checks reach R through
// the reporter installed here when the library is loaded.
#ifndef TESSALY_BINDING_FACADE_H
#define TESSALY_BINDING_FACADE_H

#include <Rcpp.h>

#include "base/error.h"

namespace tessaly {

// Runs `body`; a tessaly::error leaving it is raised again as an R error of
// class c("Rcpp::exception", "C++Error", "error", "condition") with the same
// text. Other exceptions travel on to Rcpp's own handlers unchanged.
template <typename Body>
auto in_r(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const tessaly::error& e) {
    Rcpp::stop(e.what());
  }
}

}  // namespace tessaly

#endif
