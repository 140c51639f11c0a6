#ifndef FRAMEWORK_API2_PORT_H_
#define FRAMEWORK_API2_PORT_H_

// Typed port declarations of api2 nodes, and what they give in a contract
// and during a call:
//
//   static constexpr Input<int> kIn{"IN"};
//   static constexpr Input<float>::Optional kScale{"SCALE"};
//   static constexpr Input<AnyType>::Multiple kData{"DATA"};
//   static constexpr Output<SameType<kData>> kOut{"OUT"};
//
//   kIn(contract).IsConnected();      // in a contract
//   if (!kIn(cc).IsEmpty()) kOut(cc).Send(*kIn(cc) + 1);   // in a call
//
// An unconnected optional port reads as empty and ignores what is sent.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/api2/packet.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/packet_type.h"
#include "framework/timestamp.h"

namespace orvanta {
namespace api2 {

enum class PortKind { kInput, kOutput, kSideInput, kSideOutput };

// Payload type of a port that carries the type of port `P` (index 0 of its
// tag), e.g. an output repeating one of the inputs.
template <const auto& P>
struct SameType {
  SameType() = delete;
};

namespace internal {

template <typename T>
inline constexpr bool kIsSameType = false;
template <const auto& P>
inline constexpr bool kIsSameType<SameType<P>> = true;

// The packet type seen through a port: SameType ports are untyped.
template <typename T>
struct PacketOf {
  using type = Packet<T>;
};
template <const auto& P>
struct PacketOf<SameType<P>> {
  using type = Packet<AnyType>;
};

// Ports of a single known payload type take values.
template <typename T>
inline constexpr bool kTakesValue = kIsConcrete<T> && !kIsSameType<T>;

// A value of type U can be sent on a port of payload T.
template <typename T, typename U>
inline constexpr bool kCanSendValue =
    std::is_same_v<T, U> || kIsAlternative<T, U>;

inline PacketTypeSet& PortTypes(CalculatorContract* cc, PortKind kind) {
  switch (kind) {
    case PortKind::kInput:
      return cc->Inputs();
    case PortKind::kOutput:
      return cc->Outputs();
    case PortKind::kSideInput:
      return cc->InputSidePackets();
    case PortKind::kSideOutput:
      return cc->OutputSidePackets();
  }
  __builtin_unreachable();
}

template <typename T>
void SetPacketType(CalculatorContract* cc, PacketType& type) {
  if constexpr (std::is_same_v<T, AnyType>) {
    type.SetAny();
  } else if constexpr (kIsOneOf<T>) {
    []<typename... U>(PacketType& t, OneOf<U...>*) {
      t.SetOneOf<U...>();
    }(type, static_cast<T*>(nullptr));
  } else if constexpr (kIsSameType<T>) {
    []<const auto& P>(CalculatorContract* c, PacketType& t, SameType<P>*) {
      t.SetSameAs(&PortTypes(c, P.kKind).Get(P.Tag(), 0));
    }(cc, type, static_cast<T*>(nullptr));
  } else {
    type.template Set<T>();
  }
}

// The streams of a node's port as resolved when its calculator was made, or
// null for a port that was not (one outside the node's contract).
inline const ResolvedPort* FindResolvedPort(const CalculatorContext* cc,
                                            const char* tag, bool output) {
  for (const ResolvedPort& port : cc->ResolvedPorts()) {
    if (port.tag == tag && port.output == output) return &port;
  }
  return nullptr;
}

// What a port tells in a contract, before the node exists.
class ContractPortAccess {
 public:
  ContractPortAccess(const PacketTypeSet* set, const char* tag)
      : set_(set), tag_(tag) {}
  bool IsConnected() const { return set_->HasTag(tag_); }
  // Number of indexes of the tag on the node.
  int Count() const { return set_->NumEntries(tag_); }

 private:
  const PacketTypeSet* set_;
  const char* tag_;
};

}  // namespace internal

// The current packet of an input stream; empty when the stream has none at
// this timestamp or is not connected.
template <typename T>
class InputShardAccess : public internal::PacketOf<T>::type {
 public:
  bool IsConnected() const { return shard_ != nullptr; }
  bool IsDone() const { return shard_ == nullptr || shard_->IsDone(); }
  // The stream's header; empty when there is none.
  PacketBase Header() const {
    return shard_ == nullptr ? PacketBase() : FromOldPacket(shard_->Header());
  }

  // Takes the payload out of the stream's packet when nothing else shares
  // it; this access then reads empty. See Packet<T>::Consume.
  template <typename U = T>
  absl::StatusOr<std::unique_ptr<U>> Consume() {
    static_assert(internal::kTakesValue<U>);
    if (shard_ == nullptr) {
      return absl::FailedPreconditionError("The input is not connected.");
    }
    this->payload_.reset();  // our copy must not count as an owner
    absl::StatusOr<std::unique_ptr<U>> payload =
        shard_->Value().template Consume<U>();
    this->payload_ = packet_internal::GetHolderShared(shard_->Value());
    return payload;
  }

 private:
  template <typename, PortKind, bool, bool>
  friend class Port;

  explicit InputShardAccess(InputStreamShard* shard) : shard_(shard) {
    if (shard != nullptr) {
      static_cast<PacketBase&>(*this) = FromOldPacket(shard->Value());
    }
  }

  InputStreamShard* shard_;  // borrowed; null when not connected
};

// An input side packet; empty when not connected.
template <typename T>
class SideInputAccess : public internal::PacketOf<T>::type {
 public:
  bool IsConnected() const { return connected_; }

 private:
  template <typename, PortKind, bool, bool>
  friend class Port;
  template <typename>
  friend class SideFallbackPort;

  explicit SideInputAccess(const orvanta::Packet* packet)
      : connected_(packet != nullptr) {
    if (packet != nullptr) {
      static_cast<PacketBase&>(*this) = FromOldPacket(*packet);
    }
  }

  bool connected_;
};

// Writes to one output stream during a call. Values go out at the input
// timestamp; packets keep their own. Errors (closed stream, bad timestamp)
// are reported to the node by the stream. Nothing happens on an unconnected
// port.
template <typename T>
class OutputShardAccess {
 public:
  bool IsConnected() const { return shard_ != nullptr; }

  void Send(const T& value)
    requires internal::kTakesValue<T>
  {
    SendValue<T>(value);
  }
  void Send(T&& value)
    requires internal::kTakesValue<T>
  {
    SendValue<T>(std::move(value));
  }
  // Takes ownership of `value`, which must not be null.
  void Send(std::unique_ptr<T> value)
    requires internal::kTakesValue<T>
  {
    if (shard_ == nullptr) return;
    shard_->AddPacket(Adopt(value.release()).At(input_timestamp_));
  }
  // A value of one of the alternatives of a OneOf port.
  template <typename U>
    requires internal::kIsOneOf<T> &&
             internal::kCanSendValue<T, std::remove_cvref_t<U>>
  void Send(U&& value) {
    SendValue<std::remove_cvref_t<U>>(std::forward<U>(value));
  }
  void Send(const PacketBase& packet) {
    if (shard_ != nullptr) shard_->AddPacket(ToOldPacket(packet));
  }
  void Send(PacketBase&& packet) {
    if (shard_ != nullptr) shard_->AddPacket(ToOldPacket(std::move(packet)));
  }

  void SetNextTimestampBound(Timestamp timestamp) {
    if (shard_ != nullptr) shard_->SetNextTimestampBound(timestamp);
  }
  // Unset() when not connected.
  Timestamp NextTimestampBound() const {
    return shard_ == nullptr ? Timestamp::Unset()
                             : shard_->NextTimestampBound();
  }
  // Only from Open().
  void SetHeader(const PacketBase& header) {
    if (shard_ != nullptr) shard_->SetHeader(ToOldPacket(header));
  }
  void Close() {
    if (shard_ != nullptr) shard_->Close();
  }

 private:
  template <typename, PortKind, bool, bool>
  friend class Port;

  OutputShardAccess(OutputStreamShard* shard, Timestamp input_timestamp)
      : shard_(shard), input_timestamp_(input_timestamp) {}

  template <typename U, typename V>
  void SendValue(V&& value) {
    if (shard_ == nullptr) return;
    shard_->AddPacket(
        ::orvanta::MakePacket<U>(std::forward<V>(value)).At(input_timestamp_));
  }

  OutputStreamShard* shard_;  // borrowed; null when not connected
  Timestamp input_timestamp_;
};

// Sets one output side packet, once per run.
template <typename T>
class SideOutputAccess {
 public:
  bool IsConnected() const { return side_packet_ != nullptr; }

  void Set(const T& value)
    requires internal::kTakesValue<T>
  {
    Set(MakePacket<T>(value));
  }
  void Set(T&& value)
    requires internal::kTakesValue<T>
  {
    Set(MakePacket<T>(std::move(value)));
  }
  void Set(const PacketBase& packet) {
    if (side_packet_ != nullptr) side_packet_->Set(ToOldPacket(packet));
  }

 private:
  template <typename, PortKind, bool, bool>
  friend class Port;

  explicit SideOutputAccess(OutputSidePacket* side_packet)
      : side_packet_(side_packet) {}

  OutputSidePacket* side_packet_;  // borrowed; null when not connected
};

// All indexes of a Multiple port during a call.
template <typename PortT>
class MultiplePortAccess {
 public:
  int Count() const { return count_; }
  // Index 0 <= i < Count().
  auto operator[](int i) const {
    CHECK(0 <= i && i < count_) << "index " << i << " of " << port_.Tag();
    return port_.AccessAt(cc_, i);
  }

 private:
  template <typename, PortKind, bool, bool>
  friend class Port;

  MultiplePortAccess(const PortT& port, CalculatorContext* cc, int count)
      : port_(port), cc_(cc), count_(count) {}

  PortT port_;
  CalculatorContext* cc_;
  int count_;
};

// A port declaration: tag, payload type, kind, and whether it is optional or
// stands for all indexes of its tag. Declared as a static constexpr member
// of a node and listed in its contract.
template <typename T, PortKind kPortKind, bool kIsOptional, bool kIsMultiple>
class Port {
 public:
  using PayloadT = T;
  static constexpr PortKind kKind = kPortKind;
  static constexpr bool kOptional = kIsOptional;
  static constexpr bool kMultiple = kIsMultiple;

  constexpr explicit Port(const char* tag) : tag_(tag) {}
  constexpr const char* Tag() const { return tag_; }

  // Declares the port's type on each of its indexes. A missing required
  // port is reported by the contract's validation.
  absl::Status AddToContract(CalculatorContract* cc) const {
    PacketTypeSet& types = internal::PortTypes(cc, kKind);
    if constexpr (kMultiple) {
      for (int i = 0; i < types.NumEntries(tag_); ++i) {
        internal::SetPacketType<T>(cc, types.Get(tag_, i));
      }
    } else {
      PacketType& type = types.Get(tag_, 0);
      internal::SetPacketType<T>(cc, type);
      if constexpr (kOptional) type.Optional();
    }
    return absl::OkStatus();
  }

  internal::ContractPortAccess operator()(CalculatorContract* cc) const {
    return internal::ContractPortAccess(&internal::PortTypes(cc, kKind), tag_);
  }

  auto operator()(CalculatorContext* cc) const {
    if constexpr (kMultiple) {
      return MultiplePortAccess<Port>(*this, cc, NumEntries(cc));
    } else {
      return AccessAt(cc, 0);
    }
  }

  static constexpr bool kStream =
      kKind == PortKind::kInput || kKind == PortKind::kOutput;

  // Records where the port's streams lie on the node of `cc`: accesses then
  // skip the lookup of the tag.
  void ResolveStreams(CalculatorContext* cc,
                      std::vector<ResolvedPort>* ports) const requires kStream {
    const auto& streams = [cc]() -> const auto& {
      if constexpr (kKind == PortKind::kInput) {
        return cc->Inputs();
      } else {
        return cc->Outputs();
      }
    }
    ();
    ResolvedPort port;
    port.tag = tag_;
    port.output = kKind == PortKind::kOutput;
    port.count = streams.NumEntries(tag_);
    if (port.count > 0) port.begin = streams.GetId(tag_, 0);
    ports->push_back(port);
  }

 private:
  template <typename>
  friend class MultiplePortAccess;

  // The stream of `index`, invalid when there is none.
  CollectionItemId StreamId(CalculatorContext* cc,
                            int index) const requires kStream {
    constexpr bool kOutputPort = kKind == PortKind::kOutput;
    if (const ResolvedPort* port =
            internal::FindResolvedPort(cc, tag_, kOutputPort)) {
      return 0 <= index && index < port->count ? port->begin + index
                                               : CollectionItemId::GetInvalid();
    }
    if constexpr (kOutputPort) {
      return cc->Outputs().GetId(tag_, index);
    } else {
      return cc->Inputs().GetId(tag_, index);
    }
  }

  int NumEntries(CalculatorContext* cc) const {
    if constexpr (kStream) {
      if (const ResolvedPort* port = internal::FindResolvedPort(
              cc, tag_, kKind == PortKind::kOutput)) {
        return port->count;
      }
    }
    if constexpr (kKind == PortKind::kInput) {
      return cc->Inputs().NumEntries(tag_);
    } else if constexpr (kKind == PortKind::kOutput) {
      return cc->Outputs().NumEntries(tag_);
    } else if constexpr (kKind == PortKind::kSideInput) {
      return cc->InputSidePackets().NumEntries(tag_);
    } else {
      return cc->OutputSidePackets().NumEntries(tag_);
    }
  }

  auto AccessAt(CalculatorContext* cc, int index) const {
    if constexpr (kKind == PortKind::kInput) {
      CollectionItemId id = StreamId(cc, index);
      return InputShardAccess<T>(id.IsValid() ? &cc->Inputs().Get(id)
                                              : nullptr);
    } else if constexpr (kKind == PortKind::kOutput) {
      CollectionItemId id = StreamId(cc, index);
      return OutputShardAccess<T>(
          id.IsValid() ? &cc->Outputs().Get(id) : nullptr,
          cc->InputTimestamp());
    } else if constexpr (kKind == PortKind::kSideInput) {
      const PacketSet& side_packets = cc->InputSidePackets();
      CollectionItemId id = side_packets.GetId(tag_, index);
      return SideInputAccess<T>(id.IsValid() ? &side_packets.Get(id)
                                             : nullptr);
    } else {
      OutputSidePacketSet& side_packets = cc->OutputSidePackets();
      CollectionItemId id = side_packets.GetId(tag_, index);
      return SideOutputAccess<T>(id.IsValid() ? &side_packets.Get(id)
                                              : nullptr);
    }
  }

  const char* tag_;
};

// An input given either as a stream or as a side packet, exactly one of the
// two. During a call it reads as a side input (IsConnected, IsEmpty, Get).
template <typename T>
class SideFallbackPort {
 public:
  using PayloadT = T;
  static constexpr PortKind kKind = PortKind::kInput;

  constexpr explicit SideFallbackPort(const char* tag) : tag_(tag) {}
  constexpr const char* Tag() const { return tag_; }

  absl::Status AddToContract(CalculatorContract* cc) const {
    const bool stream = cc->Inputs().HasTag(tag_);
    const bool side = cc->InputSidePackets().HasTag(tag_);
    // Both forms are declared, optional, so that validation accepts either.
    internal::SetPacketType<T>(cc, cc->Inputs().Get(tag_, 0).Optional());
    internal::SetPacketType<T>(cc,
                               cc->InputSidePackets().Get(tag_, 0).Optional());
    if (!stream && !side) {
      return absl::InvalidArgumentError(
          absl::StrCat(tag_, " must be connected"));
    }
    if (stream && side) {
      return absl::InvalidArgumentError(absl::StrCat(
          tag_,
          " can be connected as a stream or as a side packet, but not both"));
    }
    return absl::OkStatus();
  }

  internal::ContractPortAccess operator()(CalculatorContract* cc) const {
    return internal::ContractPortAccess(
        cc->Inputs().HasTag(tag_) ? &cc->Inputs() : &cc->InputSidePackets(),
        tag_);
  }

  SideInputAccess<T> operator()(CalculatorContext* cc) const {
    CollectionItemId id = cc->Inputs().GetId(tag_, 0);
    if (id.IsValid()) return SideInputAccess<T>(&cc->Inputs().Get(id).Value());
    const PacketSet& side_packets = cc->InputSidePackets();
    id = side_packets.GetId(tag_, 0);
    return SideInputAccess<T>(id.IsValid() ? &side_packets.Get(id) : nullptr);
  }

 private:
  const char* tag_;
};

template <typename T = AnyType>
class Input : public Port<T, PortKind::kInput, false, false> {
 public:
  using Port<T, PortKind::kInput, false, false>::Port;
  using Optional = Port<T, PortKind::kInput, true, false>;
  using Multiple = Port<T, PortKind::kInput, false, true>;
  using SideFallback = SideFallbackPort<T>;
};

template <typename T = AnyType>
class Output : public Port<T, PortKind::kOutput, false, false> {
 public:
  using Port<T, PortKind::kOutput, false, false>::Port;
  using Optional = Port<T, PortKind::kOutput, true, false>;
  using Multiple = Port<T, PortKind::kOutput, false, true>;
};

template <typename T = AnyType>
class SideInput : public Port<T, PortKind::kSideInput, false, false> {
 public:
  using Port<T, PortKind::kSideInput, false, false>::Port;
  using Optional = Port<T, PortKind::kSideInput, true, false>;
  using Multiple = Port<T, PortKind::kSideInput, false, true>;
};

template <typename T = AnyType>
class SideOutput : public Port<T, PortKind::kSideOutput, false, false> {
 public:
  using Port<T, PortKind::kSideOutput, false, false>::Port;
  using Optional = Port<T, PortKind::kSideOutput, true, false>;
  using Multiple = Port<T, PortKind::kSideOutput, false, true>;
};

}  // namespace api2
}  // namespace orvanta

#endif  // FRAMEWORK_API2_PORT_H_
