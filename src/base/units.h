// Bins and time units. Trial data rows, lags and lengths come in the
// neuron's time unit unless that unit is "bin"; every analysis works in
// bins of t_per_bin time units. Every conversion between the two goes
// through this type.
#ifndef TESSALY_BASE_UNITS_H
#define TESSALY_BASE_UNITS_H

#include <string>

namespace tessaly {

class units {
 public:
  // unit_time "bin" (exactly) means values already count bins.
  units(const std::string& unit_time, double t_per_bin)
      : in_bins_(unit_time == "bin"), t_per_bin_(t_per_bin) {}

  bool in_bins() const { return in_bins_; }
  double t_per_bin() const { return t_per_bin_; }

  // A count of time units (a length or a lag) as a whole number of bins:
  // divided in double precision and truncated toward zero; unchanged when
  // the values already count bins.
  double bins_exact(int time) const {
    return in_bins_ ? static_cast<double>(time)
                    : static_cast<double>(time) / t_per_bin_;
  }
  int to_bins(int time) const { return static_cast<int>(bins_exact(time)); }

  // A duration in bins (a decay constant) in time units.
  double to_time(double bins) const { return bins * t_per_bin_; }

  // A rate per time unit as a rate per bin.
  double per_bin(double per_time) const { return t_per_bin_ * per_time; }

  // Refuses a t_per_bin that is not a finite number of at least 1: below 1
  // a bin would hold no whole time unit and the smoothing window would be
  // empty.
  void check() const;

 private:
  bool in_bins_;
  double t_per_bin_;
};

}  // namespace tessaly

#endif
