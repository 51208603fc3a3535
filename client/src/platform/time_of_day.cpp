#include "platform/time_of_day.hpp"

#include <ctime>

namespace velmora::platform {

timeOfDay localTimeOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &now) != 0) return {};
#else
  // The reentrant form: other tasks read the clock on other threads.
  if (localtime_r(&now, &local) == nullptr) return {};
#endif
  return {local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace velmora::platform
