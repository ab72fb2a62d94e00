#pragma once

// The machine identifier sent with CMD5: MD5 over the first disk's model,
// the processor's brand text and one network adapter's address (wired
// before wireless, virtual and dial-up ones left out where others exist),
// folded into 28 bits. The same facts give the same number on every run.
//
// Threads: any.

#include <cstdint>
#include <string>
#include <vector>

namespace crashpost {

struct MacAdapterRecord {
    uint32_t type = 0;
    uint8_t address[8] = {};
    std::string name;
    std::string description;  // words the filters test: driver, "wireless", "virtual", "loopback"
};

// Drops virtual, dial-up, loopback and empty addresses (two records or more,
// and never all of them).
void FilterAdapters(std::vector<MacAdapterRecord>& records);
// Keeps the wired record with the smallest address (all, when none is wired).
void ChooseAdapter(std::vector<MacAdapterRecord>& records);

// The adapters of `sysRoot` + "/sys/class/net" whose names are in `ipv4Names`
// (all of them when `ipv4Names` is null).
std::vector<MacAdapterRecord> ReadAdapters(const std::string& sysRoot,
                                           const std::vector<std::string>* ipv4Names);
// The model of the first disk under `sysRoot` + "/sys/block", "" when none
// starts with a letter or digit.
std::string ReadDiskModel(const std::string& sysRoot);
std::string CpuBrandString();

uint32_t MachineIdOf(const std::string& disk, const std::string& cpu, const std::string& macText,
                     std::string* digestText = nullptr);
// 16 upper-case hexadecimal digits of the 8 address bytes.
std::string MacText(const MacAdapterRecord& record);

// The live machine's identifier (logged with its facts).
uint32_t GenerateMachineId();

}  // namespace crashpost
