// Process-wide settings of the zqp transport. Every component reads the value
// it needs at the moment it needs it, so a change reaches everything created
// or timed afterwards.
#ifndef QUENDIX_ZQP_CONFIG_H_
#define QUENDIX_ZQP_CONFIG_H_

#include <cstdint>
#include <string>

namespace zqp {

// Numeric 64-bit keys in the order Parse applies them: name, default, and
// the test a setter applies (v is the candidate value). The setters refuse
// what would divide by zero, spin or wrap: MaxPadLen 0 (a modulus), MaxPTO 0
// (a probe every loop turn), flow windows beyond the 32-bit arithmetic.
#define ZQP_CONFIG_U64_KEYS_A(X)                       \
  X(MaxPadLen, 4, v != 0)                              \
  X(MaxHsBL, 48, v != 0)                               \
  X(MaxUptAddr, 5, v != 0)
#define ZQP_CONFIG_U64_KEYS_B(X)                       \
  X(PtPredTo, 3000, v != 0)
#define ZQP_CONFIG_U64_KEYS_C(X)                       \
  X(PtPredConfThresh, 75, v <= 100)                    \
  X(AHsRet, 100, v != 0)                               \
  X(AHsTo, 200, v != 0)                                \
  X(KARet, 3, v != 0)                                  \
  X(KAItv, 1000, v >= 1000)                            \
  X(AIdleTo, 5000, v >= 1000)                          \
  X(PIdleTo, 30000, v >= 1000)                         \
  X(ACloseRet, 3, v != 0)                              \
  X(ACloseTo, 200, v != 0)                             \
  X(NatRet, 3, v != 0)                                 \
  X(NatTo, 200, v != 0)                                \
  X(UptAddrRet, 3, true)                               \
  X(UptAddrTo, 200, true)                              \
  X(MaxRoute, 10, v != 0)                              \
  X(FlowRcvBuf, 512, v != 0 && v <= kMaxFlowRcvBufPackets) \
  X(FlowSndBuf, 262144, v <= kMaxFlowSndBufBytes)      \
  X(WriteAgain, 75, v >= 1 && v <= 99)                 \
  X(SockRcvBuf, 1048576, v != 0)                       \
  X(SockSndBuf, 1048576, v != 0)                       \
  X(SockMmsg, 48, v != 0)                              \
  X(DAckTO, 5, true)
#define ZQP_CONFIG_U64_KEYS_D(X)                       \
  X(InitPTO, 200, v != 0)                              \
  X(MaxPTO, 4000, v != 0)                              \
  X(InitWnd, 10, true)                                 \
  X(MinWnd, 4, true)                                   \
  X(MinRate, 153600, true)                             \
  X(MaxRate, UINT64_MAX, true)
#define ZQP_CONFIG_U64_KEYS_E(X)                       \
  X(PaceBurst, 10, true)                               \
  X(PaceItv, 1000, true)
#define ZQP_CONFIG_U64_KEYS_F(X)                       \
  X(CongWndMode, 1, true)
#define ZQP_CONFIG_U64_KEYS_G(X)                       \
  X(HintRotate, 30, v >= 30)

class Config {
 public:
  // Flow windows stay far below 2^31 so sequence and byte arithmetic in 32
  // bits cannot wrap.
  static constexpr uint64_t kMaxFlowRcvBufPackets = 1u << 20;
  static constexpr uint64_t kMaxFlowSndBufBytes = 1u << 30;

  // Fixed values.
  static constexpr uint64_t kPacketSize = 1352;
  static constexpr uint64_t kPidMinLen = 4;
  static constexpr uint64_t kPidMaxLen = 128;
  static constexpr uint64_t kPidLen = 8;

  static Config& Instance();

  // Applies a JSON text: every key is set, absent or mistyped keys to their
  // defaults; a refused value keeps the field. False (nothing changed) when
  // the text is not JSON.
  bool Parse(const std::string& json);

  int32_t GetLLvl() const { return llvl_; }
  bool SetLLvl(int32_t v);
  const std::string& GetLTag() const { return ltag_; }
  bool SetLTag(const std::string& v);

#define ZQP_DECLARE_U64(name, def, test)                        \
  uint64_t Get##name() const { return name##_; }                \
  bool Set##name(uint64_t v);
  ZQP_CONFIG_U64_KEYS_A(ZQP_DECLARE_U64)
  ZQP_CONFIG_U64_KEYS_B(ZQP_DECLARE_U64)
  ZQP_CONFIG_U64_KEYS_C(ZQP_DECLARE_U64)
  ZQP_CONFIG_U64_KEYS_D(ZQP_DECLARE_U64)
  ZQP_CONFIG_U64_KEYS_E(ZQP_DECLARE_U64)
  ZQP_CONFIG_U64_KEYS_F(ZQP_DECLARE_U64)
  ZQP_CONFIG_U64_KEYS_G(ZQP_DECLARE_U64)
#undef ZQP_DECLARE_U64

  uint16_t GetPtPredMinPt() const { return pt_pred_min_pt_; }
  bool SetPtPredMinPt(uint16_t v) { pt_pred_min_pt_ = v; return true; }
  uint16_t GetPtPredIncS() const { return pt_pred_inc_s_; }
  bool SetPtPredIncS(uint16_t v) { pt_pred_inc_s_ = v; return true; }
  uint8_t GetAckMode() const { return ack_mode_; }
  bool SetAckMode(uint8_t v) { ack_mode_ = v; return true; }
  int32_t GetPktReorderThresh() const { return pkt_reorder_thresh_; }
  bool SetPktReorderThresh(int32_t v);  // negative refused
  bool GetReadUnordered() const { return read_unordered_; }
  bool SetReadUnordered(bool v) { read_unordered_ = v; return true; }
  bool GetHint() const { return hint_; }
  bool SetHint(bool v) { hint_ = v; return true; }
  bool GetHide() const { return hide_; }
  bool SetHide(bool v) { hide_ = v; return true; }

  uint64_t GetPacketSize() const { return kPacketSize; }
  // User bytes of one packet: the packet less its 8-byte header and at most
  // 7 bytes of Data fields.
  uint64_t GetMaxPayload() const { return kPacketSize - 15; }
  uint64_t GetPidMinLen() const { return kPidMinLen; }
  uint64_t GetPidMaxLen() const { return kPidMaxLen; }
  uint64_t GetPidLen() const { return kPidLen; }
  uint64_t GetGranularity() const { return 1; }
  bool GetReusePort() const { return reuse_port_; }
  void SetReusePort(bool v) { reuse_port_ = v; }
  bool GetAnyV6Only() const { return any_v6_only_; }
  void SetAnyV6Only(bool v) { any_v6_only_ = v; }

  // Back to the values of program start (NatTo 300); for tests.
  void ResetForTest();

 private:
  Config() { ResetForTest(); }

  int32_t llvl_ = 2;
  std::string ltag_ = "zqp";
#define ZQP_FIELD_U64(name, def, test) uint64_t name##_ = def;
  ZQP_CONFIG_U64_KEYS_A(ZQP_FIELD_U64)
  ZQP_CONFIG_U64_KEYS_B(ZQP_FIELD_U64)
  ZQP_CONFIG_U64_KEYS_C(ZQP_FIELD_U64)
  ZQP_CONFIG_U64_KEYS_D(ZQP_FIELD_U64)
  ZQP_CONFIG_U64_KEYS_E(ZQP_FIELD_U64)
  ZQP_CONFIG_U64_KEYS_F(ZQP_FIELD_U64)
  ZQP_CONFIG_U64_KEYS_G(ZQP_FIELD_U64)
#undef ZQP_FIELD_U64
  uint16_t pt_pred_min_pt_ = 1024;
  uint16_t pt_pred_inc_s_ = 30;
  uint8_t ack_mode_ = 0;
  int32_t pkt_reorder_thresh_ = 3;
  bool read_unordered_ = false;
  bool hint_ = false;
  bool hide_ = false;
  bool reuse_port_ = false;
  bool any_v6_only_ = false;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_CONFIG_H_
