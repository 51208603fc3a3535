#include "platform/time_of_day.hpp"

namespace velmora::platform {

std::tm localCalendarTime(std::time_t t) {
  std::tm local{};
  // The reentrant forms: other tasks read the clock on other threads.
#ifdef _WIN32
  if (localtime_s(&local, &t) != 0) return {};
#else
  if (localtime_r(&t, &local) == nullptr) return {};
#endif
  return local;
}

timeOfDay localTimeOfDay() {
  const std::tm local = localCalendarTime(std::time(nullptr));
  return {local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace velmora::platform
