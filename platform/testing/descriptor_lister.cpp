// A child for the tests of child start-up: writes the descriptors it holds
// (child_descriptors_test_support.h) to the file named by
// MORVA_DESCRIPTOR_REPORT and ends with code 0; 2 without the variable or
// when the file cannot be written. Its arguments are not read, so it can
// stand in for any program the suite starts.

#include <cstdlib>

#include "platform/testing/child_descriptors_test_support.h"

int main() {
    namespace pt = morva::platform::testing;
    // Listed before anything is opened for the report.
    const auto descriptors = pt::ownDescriptors();
    const char* report = std::getenv(pt::kDescriptorReportVariable);
    if (report == nullptr || report[0] == '\0') return 2;
    return pt::writeDescriptorReport(report, descriptors) ? 0 : 2;
}
