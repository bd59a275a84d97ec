#include "base/report.h"

#include <streambuf>

namespace tessaly {

namespace {

// A stream buffer that accepts and forgets every character.
class discard_buffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

class plain_reporter : public reporter {
 public:
  plain_reporter() : discard_(&buffer_) {}
  void warning(const std::string&) override {}
  std::ostream& console() override { return discard_; }
  void check_interrupt() override {}

 private:
  discard_buffer buffer_;
  std::ostream discard_;
};

plain_reporter plain;
reporter* current = &plain;

}  // namespace

reporter* set_reporter(reporter* r) {
  reporter* previous = current;
  current = r != nullptr ? r : &plain;
  return previous;
}

void warn(const std::string& message) { current->warning(message); }

std::ostream& console() { return current->console(); }

void check_interrupt() { current->check_interrupt(); }

}  // namespace tessaly
