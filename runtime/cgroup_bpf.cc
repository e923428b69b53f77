// The device filter of a cgroup v2: a small eBPF program of type BPF_PROG_TYPE_CGROUP_DEVICE.
//
// The kernel runs the program for every device access (open or mknod) by a process of the
// cgroup, with a context of three 32-bit words: access_type (the device type in the low 16 bits,
// the requested access, a mask of mknod/read/write, in the high 16 bits), major and minor. The
// program returns 1 to allow and 0 to deny. It is a straight chain of rules, one block per
// allowed device, each falling through to the next on a mismatch; the final block denies.
#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/unique_fd.h"
#include "runtime/cgroup.h"

namespace quorle::runtime {
namespace {

bpf_insn Insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
  bpf_insn i{};
  i.code = code;
  i.dst_reg = dst;
  i.src_reg = src;
  i.off = off;
  i.imm = imm;
  return i;
}

// Registers: r1 context, r2 device type, r3 requested access, r4 major, r5 minor.
std::vector<bpf_insn> DeviceProgram(const std::vector<Device>& allowed) {
  std::vector<bpf_insn> p;
  p.push_back(Insn(BPF_LDX | BPF_W | BPF_MEM, 2, 1, 0, 0));  // r2 = access_type
  p.push_back(Insn(BPF_ALU | BPF_MOV | BPF_X, 3, 2, 0, 0));  // r3 = r2
  p.push_back(Insn(BPF_ALU | BPF_AND | BPF_K, 2, 0, 0, 0xFFFF));
  p.push_back(Insn(BPF_ALU | BPF_RSH | BPF_K, 3, 0, 0, 16));
  p.push_back(Insn(BPF_LDX | BPF_W | BPF_MEM, 4, 1, 4, 0));  // r4 = major
  p.push_back(Insn(BPF_LDX | BPF_W | BPF_MEM, 5, 1, 8, 0));  // r5 = minor
  for (const auto& d : allowed) {
    int32_t type = d.type == 'b' ? BPF_DEVCG_DEV_BLOCK : BPF_DEVCG_DEV_CHAR;
    int32_t access = 0;
    if (d.permissions.find('m') != std::string::npos) access |= BPF_DEVCG_ACC_MKNOD;
    if (d.permissions.find('r') != std::string::npos) access |= BPF_DEVCG_ACC_READ;
    if (d.permissions.find('w') != std::string::npos) access |= BPF_DEVCG_ACC_WRITE;
    std::vector<bpf_insn> block;
    block.push_back(Insn(BPF_JMP | BPF_JNE | BPF_K, 2, 0, 0, type));
    block.push_back(Insn(BPF_ALU | BPF_MOV | BPF_X, 1, 3, 0, 0));
    block.push_back(Insn(BPF_ALU | BPF_AND | BPF_K, 1, 0, 0, ~access & 0xFFFF));
    block.push_back(Insn(BPF_JMP | BPF_JNE | BPF_K, 1, 0, 0, 0));
    if (d.major >= 0) block.push_back(Insn(BPF_JMP | BPF_JNE | BPF_K, 4, 0, 0, d.major));
    if (d.minor >= 0) block.push_back(Insn(BPF_JMP | BPF_JNE | BPF_K, 5, 0, 0, d.minor));
    block.push_back(Insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1));
    block.push_back(Insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
    // Every jump of the block leaves it: its offset is the distance to the block's end.
    const int n = static_cast<int>(block.size());
    for (int i = 0; i < n; ++i) {
      if (BPF_CLASS(block[i].code) == BPF_JMP && BPF_OP(block[i].code) == BPF_JNE) {
        block[i].off = static_cast<int16_t>(n - i - 1);
      }
    }
    p.insert(p.end(), block.begin(), block.end());
  }
  p.push_back(Insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0));
  p.push_back(Insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
  return p;
}

long Bpf(int cmd, bpf_attr* attr) { return syscall(SYS_bpf, cmd, attr, sizeof(*attr)); }

}  // namespace

errors::Error AttachDeviceFilter(const std::string& dir, const std::vector<Device>& allowed) {
  std::vector<bpf_insn> prog = DeviceProgram(allowed);
  static const char kLicense[] = "Apache-2.0";
  std::vector<char> log(64 * 1024);
  bpf_attr load{};
  load.prog_type = BPF_PROG_TYPE_CGROUP_DEVICE;
  load.insns = reinterpret_cast<uint64_t>(prog.data());
  load.insn_cnt = static_cast<uint32_t>(prog.size());
  load.license = reinterpret_cast<uint64_t>(kLicense);
  load.log_buf = reinterpret_cast<uint64_t>(log.data());
  load.log_size = static_cast<uint32_t>(log.size());
  load.log_level = 1;
  base::UniqueFd prog_fd(static_cast<int>(Bpf(BPF_PROG_LOAD, &load)));
  if (!prog_fd) {
    int err = errno;
    std::string what = "load device filter";
    if (log[0] != 0) what += " (" + std::string(log.data()) + ")";
    return errors::Error::Errno(err, what);
  }
  base::UniqueFd cg(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cg) return errors::Error::Errno(errno, "open " + dir);
  bpf_attr attach{};
  attach.target_fd = static_cast<uint32_t>(cg.get());
  attach.attach_bpf_fd = static_cast<uint32_t>(prog_fd.get());
  attach.attach_type = BPF_CGROUP_DEVICE;
  attach.attach_flags = 0;  // a single program per cgroup: attaching replaces the previous one
  if (Bpf(BPF_PROG_ATTACH, &attach) != 0) {
    return errors::Error::Errno(errno, "attach device filter to " + dir);
  }
  // The cgroup holds its own reference to the attached program; our descriptor can go.
  return {};
}

}  // namespace quorle::runtime
