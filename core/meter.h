#pragma once
// Bandwidth meters: a process-wide tree of byte counters. Every byte reported
// to a meter is also counted by its ancestors; a limit on an ancestor applies
// to the whole subtree. Meters only count, they never delay anything.

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace core {

class Meter {
 public:
  Meter();
  // Detaches every child and leaves the parent.
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  static Meter* Root();
  // Start and stop metering (the root's calculation clock).
  static void Init();
  static void Remove();
  // Calculates the whole tree when at least a second has passed.
  static void Process();

  void Report(int bytes);
  void SetParent(Meter* parent);
  // Negative: no limit; 0..1024 become 1024 bytes per second.
  void SetLimitBandwidth(int limit);
  // The tightest positive limit on the path from the root.
  int GetLimitBandwidth() const;
  int64_t GetCurrentBandwidth() const;
  int64_t GetMaxBandwidth() const;
  int64_t GetOverallUsage() const;
  // Bytes since the window start.
  int64_t GetReported() const;
  // The window start (monotonic seconds).
  double GetLastCalcTime() const;
  void UpdateFinal();
  void Reset();
  void ResetCounters();

 private:
  void CalculateLocked(double elapsed, double now);
  void AdjustLocked(double now);
  void ResetLocked(double now, bool limits);
  int EffectiveLimitLocked() const;
  void DetachLocked();

  Meter* parent_ = nullptr;
  std::atomic<int64_t> overall_{0};
  std::atomic<int64_t> reported_{0};
  std::atomic<int64_t> reported_previous_{0};
  std::atomic<int32_t> limit_{-1};
  std::atomic<int64_t> current_{0};
  std::atomic<int64_t> max_{0};
  std::atomic<double> calc_time_{0};
  std::atomic<double> window_start_{0};
  std::vector<Meter*> children_;
  std::atomic<bool> linked_{false};  // ever had a parent or a child
};

// A read meter and a write meter.
class MeterRW {
 public:
  MeterRW() = default;
  ~MeterRW();
  MeterRW(const MeterRW&) = delete;
  MeterRW& operator=(const MeterRW&) = delete;

  void ReportRead(int bytes) { read_.Report(bytes); }
  void ReportWrite(int bytes) { write_.Report(bytes); }
  void SetParent(MeterRW& parent);
  void SetParent(Meter& read, Meter& write);
  // Each limit is taken as int; values beyond its range mean the largest limit.
  void SetLimitBandwidth(int64_t read, int64_t write);
  std::pair<int, int> GetLimitBandwidth() const;
  std::pair<int64_t, int64_t> GetCurrentBandwidth() const;
  std::pair<int64_t, int64_t> GetMaxBandwidth() const;
  std::pair<int64_t, int64_t> GetOverallUsage() const;
  void Reset();
  void ResetCounters();
  void UpdateFinal();

  Meter& Read() { return read_; }
  Meter& Write() { return write_; }
  const Meter& Read() const { return read_; }
  const Meter& Write() const { return write_; }

 private:
  Meter read_;
  Meter write_;
};

}  // namespace core
