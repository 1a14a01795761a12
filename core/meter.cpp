#include "core/meter.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <shared_mutex>

#include "core/debug.h"
#include "core/time.h"

namespace core {
namespace {

// The tree's lock outlives every meter, also those destroyed at exit.
std::shared_mutex& TreeMutex() {
  static auto* mutex = new std::shared_mutex;
  return *mutex;
}

struct RootMeter {
  Meter meter;
  double last_calc_time = 0;  // 0 while metering is stopped; guarded by the tree lock

  static RootMeter& Get() {
    static RootMeter root;
    return root;
  }
};

int64_t TruncateToInt64(double value) {
  if (!(value > static_cast<double>(INT64_MIN))) return INT64_MIN;
  if (value >= static_cast<double>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(value);
}

int ClampToInt(int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return -1;
  return static_cast<int>(value);
}

}  // namespace

Meter::Meter() {
  const double now = Time_GetCurrent();
  calc_time_.store(now, std::memory_order_relaxed);
  window_start_.store(now, std::memory_order_relaxed);
}

Meter::~Meter() {
  // A meter never linked (most meters of short-lived files) leaves the
  // tree alone: its lock is process-wide.
  if (!linked_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(TreeMutex());
  for (Meter* child : children_) child->parent_ = nullptr;
  children_.clear();
  DetachLocked();
}

Meter* Meter::Root() { return &RootMeter::Get().meter; }

void Meter::Init() {
  RootMeter& root = RootMeter::Get();
  std::unique_lock lock(TreeMutex());
  Assert(root.last_calc_time == 0, "RootMeter::Get().last_calc_time == 0", "Meter already initialized");
  root.last_calc_time = Time_GetCurrent();
}

void Meter::Remove() {
  RootMeter& root = RootMeter::Get();
  std::unique_lock lock(TreeMutex());
  Assert(root.last_calc_time != 0, "RootMeter::Get().last_calc_time != 0", "Meter not initialized");
  root.meter.ResetLocked(Time_GetCurrent(), true);
  root.last_calc_time = 0;
}

void Meter::Process() {
  RootMeter& root = RootMeter::Get();
  const double now = Time_GetCurrent();
  std::unique_lock lock(TreeMutex());
  // Nothing to calculate while metering is stopped.
  if (root.last_calc_time == 0 || now - root.last_calc_time < 1.0) return;
  root.meter.CalculateLocked(now - root.last_calc_time, now);
  root.last_calc_time = now;
}

void Meter::Report(int bytes) {
  if (bytes <= 0) return;
  // The counters are atomic; the shared lock only keeps the chain in place,
  // so reporting threads do not queue behind each other.
  std::shared_lock lock(TreeMutex());
  for (Meter* meter = this; meter; meter = meter->parent_) {
    meter->overall_.fetch_add(bytes, std::memory_order_relaxed);
    meter->reported_.fetch_add(bytes, std::memory_order_relaxed);
  }
}

void Meter::DetachLocked() {
  if (!parent_) return;
  auto& siblings = parent_->children_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  parent_ = nullptr;
}

void Meter::SetParent(Meter* parent) {
  std::unique_lock lock(TreeMutex());
  if (parent == parent_) return;
  DetachLocked();
  if (parent) {
    parent_ = parent;
    parent->children_.push_back(this);
    linked_.store(true, std::memory_order_release);
    parent->linked_.store(true, std::memory_order_release);
  }
}

void Meter::SetLimitBandwidth(int limit) {
  if (limit >= 0 && limit < 1024) limit = 1024;
  if (limit == limit_.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(TreeMutex());
  limit_.store(limit, std::memory_order_relaxed);
  if (limit > 0) AdjustLocked(Time_GetCurrent());
}

int Meter::EffectiveLimitLocked() const {
  const int own = limit_.load(std::memory_order_relaxed);
  if (!parent_) return own;
  const int inherited = parent_->EffectiveLimitLocked();
  // Any negative value means no limit, so it never cancels a child's own.
  if (inherited < 0) return own;
  return own > 0 ? std::min(own, inherited) : inherited;
}

int Meter::GetLimitBandwidth() const {
  std::shared_lock lock(TreeMutex());
  return EffectiveLimitLocked();
}

int64_t Meter::GetCurrentBandwidth() const {
  std::shared_lock lock(TreeMutex());
  return current_.load(std::memory_order_relaxed);
}

int64_t Meter::GetMaxBandwidth() const {
  std::shared_lock lock(TreeMutex());
  return max_.load(std::memory_order_relaxed);
}

int64_t Meter::GetOverallUsage() const { return overall_.load(std::memory_order_relaxed); }

int64_t Meter::GetReported() const {
  return reported_.load(std::memory_order_relaxed) + reported_previous_.load(std::memory_order_relaxed);
}

double Meter::GetLastCalcTime() const {
  std::shared_lock lock(TreeMutex());
  return window_start_.load(std::memory_order_relaxed);
}

void Meter::CalculateLocked(double elapsed, double now) {
  const int64_t reported = reported_.exchange(0, std::memory_order_relaxed);
  const int64_t current = elapsed > 0 ? TruncateToInt64(static_cast<double>(reported) / elapsed) : 0;
  current_.store(current, std::memory_order_relaxed);
  if (current > max_.load(std::memory_order_relaxed)) max_.store(current, std::memory_order_relaxed);
  reported_previous_.store(reported, std::memory_order_relaxed);
  window_start_.store(calc_time_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  calc_time_.store(now, std::memory_order_relaxed);
  for (Meter* child : children_) child->CalculateLocked(elapsed, now);
}

void Meter::AdjustLocked(double now) {
  const double elapsed = now - calc_time_.load(std::memory_order_relaxed);
  calc_time_.store(now, std::memory_order_relaxed);
  window_start_.store(now, std::memory_order_relaxed);
  if (elapsed > 0) {
    // In 64 bits: a long idle meter with a large limit overflows 32.
    const int64_t allowed = TruncateToInt64(elapsed * limit_.load(std::memory_order_relaxed));
    if (GetReported() < allowed) {
      reported_.store(0, std::memory_order_relaxed);
      reported_previous_.store(allowed, std::memory_order_relaxed);
    }
  }
  for (Meter* child : children_) child->AdjustLocked(now);
}

void Meter::ResetLocked(double now, bool limits) {
  overall_.store(0, std::memory_order_relaxed);
  current_.store(0, std::memory_order_relaxed);
  max_.store(0, std::memory_order_relaxed);
  if (limits) limit_.store(-1, std::memory_order_relaxed);
  calc_time_.store(now, std::memory_order_relaxed);
  window_start_.store(now, std::memory_order_relaxed);
  for (Meter* child : children_) child->ResetLocked(now, limits);
}

void Meter::Reset() {
  std::unique_lock lock(TreeMutex());
  ResetLocked(Time_GetCurrent(), true);
}

void Meter::ResetCounters() {
  std::unique_lock lock(TreeMutex());
  ResetLocked(Time_GetCurrent(), false);
}

void Meter::UpdateFinal() {
  const int64_t reported = reported_.load(std::memory_order_relaxed);
  if (reported == 0) return;
  const double elapsed = std::max(0.1, Time_GetCurrent() - calc_time_.load(std::memory_order_relaxed));
  const int64_t current = TruncateToInt64(static_cast<double>(reported) / elapsed);
  current_.store(current, std::memory_order_relaxed);
  // A concurrent calculation may raise the maximum too; keep the larger.
  int64_t seen = max_.load(std::memory_order_relaxed);
  while (current > seen && !max_.compare_exchange_weak(seen, current, std::memory_order_relaxed)) {
  }
}

MeterRW::~MeterRW() {
  read_.SetParent(nullptr);
  write_.SetParent(nullptr);
}

void MeterRW::SetParent(MeterRW& parent) { SetParent(parent.read_, parent.write_); }

void MeterRW::SetParent(Meter& read, Meter& write) {
  read_.SetParent(&read);
  write_.SetParent(&write);
}

void MeterRW::SetLimitBandwidth(int64_t read, int64_t write) {
  read_.SetLimitBandwidth(ClampToInt(read));
  write_.SetLimitBandwidth(ClampToInt(write));
}

std::pair<int, int> MeterRW::GetLimitBandwidth() const {
  return {read_.GetLimitBandwidth(), write_.GetLimitBandwidth()};
}
std::pair<int64_t, int64_t> MeterRW::GetCurrentBandwidth() const {
  return {read_.GetCurrentBandwidth(), write_.GetCurrentBandwidth()};
}
std::pair<int64_t, int64_t> MeterRW::GetMaxBandwidth() const {
  return {read_.GetMaxBandwidth(), write_.GetMaxBandwidth()};
}
std::pair<int64_t, int64_t> MeterRW::GetOverallUsage() const {
  return {read_.GetOverallUsage(), write_.GetOverallUsage()};
}
void MeterRW::Reset() {
  read_.Reset();
  write_.Reset();
}
void MeterRW::ResetCounters() {
  read_.ResetCounters();
  write_.ResetCounters();
}
void MeterRW::UpdateFinal() {
  read_.UpdateFinal();
  write_.UpdateFinal();
}

}  // namespace core
