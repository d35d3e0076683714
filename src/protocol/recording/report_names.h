// A report in words, for people reading where a replay parted from its
// recording: "preamble", "command ORDER_ERASE to master", "reply from roll".
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace varlo::recording {

// A 65-byte host report (report id first).
std::string DescribeHostReport(std::span<const std::uint8_t> report);
// A 64-byte device report.
std::string DescribeDeviceReport(std::span<const std::uint8_t> data);

}  // namespace varlo::recording
