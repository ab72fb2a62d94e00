/*
 * Runs readDrmGpus over fixture trees, one directory per machine, and checks the resulting
 * descriptions and driver texts. Between them the machines cover names found in an id list and the
 * numeric fallback.
 */
#include "platform/gpu/drm_gpus.h"

#include <gtest/gtest.h>

namespace morva::platform {
namespace {

std::vector<DrmGpu> gpusOf(const char* machine) {
    return readDrmGpus(FileTree(std::string(MORVA_MACHINE_FIXTURES) + "/" + machine));
}

TEST(DrmGpus, CardsNamedFromTheIdListWithTheirDriver) {
    const auto gpus = gpusOf("desktop");
    ASSERT_EQ(gpus.size(), 2u);  // card0-HDMI-A-1 is a connector
    EXPECT_EQ(gpus[0].vendorId, 0x10DEu);
    EXPECT_EQ(gpus[0].description, "NVIDIA Corporation TU106 [GeForce RTX 2060 Rev. A]");
    EXPECT_EQ(gpus[0].driverVersion, "nvidia 535.104.05");
    EXPECT_EQ(gpus[1].vendorId, 0x8086u);
    EXPECT_EQ(gpus[1].description, "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]");
    // No version follows the name here, unlike the first card, so both forms of the driver text
    // are covered.
    EXPECT_EQ(gpus[1].driverVersion, "i915");
}

TEST(DrmGpus, WithoutAnIdListTheIdsNameTheCard) {
    const auto laptop = gpusOf("laptop");
    ASSERT_EQ(laptop.size(), 1u);
    EXPECT_EQ(laptop[0].description, "PCI device 8086:9a49");
    const auto vm = gpusOf("vm");
    ASSERT_EQ(vm.size(), 1u);
    EXPECT_EQ(vm[0].vendorId, 0x1AF4u);
    // The device id is padded to four digits: 0x10 prints as 0010.
    EXPECT_EQ(vm[0].description, "PCI device 1af4:0010");
    EXPECT_EQ(vm[0].driverVersion, "virtio_gpu");
}

}  // namespace
}  // namespace morva::platform
