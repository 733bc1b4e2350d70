/*
 * Queues errors per driver service and hands each list out once. Every public call of DriverError
 * takes its lock and prunes before it touches the map, so expiry needs no timer and happens on the
 * next call. A leave is noted twice, as a time on the entry and as a pair in leaving_, and pruning
 * drops the entry only while both agree. ProjectDriverError keeps one such store per project and
 * forwards to it.
 */
#include "internal/model/model/pending_errors.h"

namespace internal::model {

void DriverError::Set(const std::string& service, ::driver::Error e) {
  std::lock_guard lk(Lock);
  PruneLocked(limits_.Clock->Now());
  auto& list = Errors[service].errors;
  // The same error again (each failed reload of a group repeats it) tells the driver nothing more:
  // it keeps one place, the newest.
  std::erase_if(list, [&](const ::driver::Error& q) { return q.code() == e.code() && q.message() == e.message(); });
  // Makes room for the one about to be added: with a bound of 3 and 3 queued, 3 - 3 + 1 = 1 goes
  // from the front. A bound of 0 means no limit.
  if (limits_.PerService > 0 && list.size() >= limits_.PerService) {
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limits_.PerService + 1));
  }
  list.push_back(std::move(e));
}

DriverErrors DriverError::Get(const std::string& service) {
  std::lock_guard lk(Lock);
  PruneLocked(limits_.Clock->Now());
  auto it = Errors.find(service);
  if (it == Errors.end()) return {};
  DriverErrors out = std::move(it->second.errors);
  Errors.erase(it);
  return out;
}

void DriverError::Left(const std::string& service) {
  std::lock_guard lk(Lock);
  const ctx::Time now = limits_.Clock->Now();
  PruneLocked(now);
  auto it = Errors.find(service);
  if (it == Errors.end()) return;
  it->second.left = now;
  // The time was read under the lock, so pairs are appended in the order of the leaves and pruning
  // can stop at the first young one.
  leaving_.emplace_back(now, service);
}

void DriverError::Back(const std::string& service) {
  std::lock_guard lk(Lock);
  PruneLocked(limits_.Clock->Now());  // away too long already: its errors go before it is back
  auto it = Errors.find(service);
  // The pair stays in leaving_ until it ages out; with `left` empty it no longer matches anything.
  if (it != Errors.end()) it->second.left.reset();
}

size_t DriverError::Size() {
  std::lock_guard lk(Lock);
  PruneLocked(limits_.Clock->Now());
  return Errors.size();
}

void DriverError::PruneLocked(ctx::Time now) {
  // Strictly longer: with Away at 60 s, a service gone for exactly 60 s keeps its errors.
  while (!leaving_.empty() && now - leaving_.front().first > limits_.Away) {
    auto& [when, service] = leaving_.front();
    auto it = Errors.find(service);
    // A service that came back, or left again since, is not this record's.
    if (it != Errors.end() && it->second.left == when) Errors.erase(it);
    leaving_.pop_front();
  }
}

std::shared_ptr<DriverError> ProjectDriverError::Get(const std::string& project) {
  std::lock_guard lk(Lock);
  auto& e = Errors[project];
  if (!e) e = std::make_shared<DriverError>(limits_);
  return e;
}

std::shared_ptr<DriverError> ProjectDriverError::Find(const std::string& project) {
  std::lock_guard lk(Lock);
  auto it = Errors.find(project);
  return it == Errors.end() ? nullptr : it->second;
}

DriverErrors ProjectDriverError::Take(const std::string& project, const std::string& service) {
  // Find instead of Get, so that asking makes no entry for the project.
  auto errs = Find(project);
  return errs ? errs->Get(service) : DriverErrors{};
}

DriverErrors ProjectDriverError::GetService(const std::string& service) {
  std::lock_guard lk(Lock);
  DriverErrors out;
  for (auto& [project, errs] : Errors) {
    DriverErrors part = errs->Get(service);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

void ProjectDriverError::Left(const std::string& project, const std::string& service) {
  if (auto errs = Find(project)) errs->Left(service);
}

void ProjectDriverError::Back(const std::string& project, const std::string& service) {
  if (auto errs = Find(project)) errs->Back(service);
}

}  // namespace internal::model
