/*
 * Computes the whole-number percentage of a download and formats the texts and JSON that report
 * it. The percentage is passed to the formatting functions rather than computed again, so a line
 * and a payload given the same value agree.
 */
#include "updater/progress.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::updater {

std::uint8_t progress_percentage(std::uint64_t downloaded, std::uint64_t total) {
  const double percentage = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  // Only 0 of 0 is not a number here; 5 of 0 is infinity, which the clamp turns into 255.
  if (std::isnan(percentage)) return 0;
  // Clamped first: converting a double beyond the target's range is undefined.
  return static_cast<std::uint8_t>(std::clamp(percentage, 0.0, 255.0));
}

std::string downloaded_line(std::uint64_t downloaded) { return fmt::format("Downloaded: {} bytes", downloaded); }

std::string progress_line(std::uint8_t percentage, std::uint64_t downloaded, std::uint64_t total) {
  return fmt::format("Download progress: {}% ({}/{})", percentage, downloaded, total);
}

std::string progress_payload(std::uint64_t downloaded, std::uint8_t percentage, std::uint64_t total) {
  utils::JsonWriter json;
  json.begin_object()
      .field("downloaded", downloaded)
      .field("percentage", std::uint64_t{percentage})
      .field("total", total)
      .end_object();
  return json.take();
}

}  // namespace brindle::desktop::updater
