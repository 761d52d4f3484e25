/*
 * Turns a plan name and the settings into a lorawan band extended with the network's own channels,
 * CFList and ADR limits. Build starts from the band's definition, then replaces its channel list
 * or switches off uplink channels where the plan calls for it. Tables runs Build for the names in
 * kTableOrder and derives from the results a sorted list that maps uplink frequencies to plan
 * names. InitializeTables publishes one such object for the process through an atomic pointer;
 * until then the free Get builds afresh and the free Guess knows five fixed frequencies.
 */
#include "core/band/frequency_plan.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

namespace crv::core::band {

namespace {

using lorawan::DwellTime;
using lorawan::band::Channel;
using lorawan::band::ChannelList;

// The order in which the tables are built; the first plan to claim a frequency keeps it.
constexpr std::string_view kTableOrder[] = {
    "EU_863_870", "IN_865_867", "US_902_928", "CN_779_787", "EU_433",     "AS_923",
    "AS_920_923", "AS_923_925", "KR_920_923", "AU_915_928", "CN_470_510", "RU_864_870",
};

std::vector<int> Range(int first, int last) {
  std::vector<int> out;
  for (int i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// One list for uplink and downlink alike.
void SetChannels(FrequencyPlan& p, std::vector<Channel> channels) {
  p.UplinkChannels = ChannelList(std::move(channels));
  p.DownlinkChannels = p.UplinkChannels;
}

std::vector<Channel> Standard(std::initializer_list<std::int64_t> frequencies) {
  std::vector<Channel> out;
  for (std::int64_t f : frequencies) out.push_back(Channel{f, Range(0, 5)});
  return out;
}

lorawan::CFList CFListOf(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                         std::uint32_t e) {
  lorawan::CFList l;
  l.Frequencies = {a, b, c, d, e};
  return l;
}

// Keeps channel i when i / 8 == s or i == 64 + s; written so that no setting can overflow.
void SelectSubBand(FrequencyPlan& p, std::int64_t s) {
  // Works on a copy and stores it as a new list, so the downlink list keeps its channels enabled.
  std::vector<Channel> up = p.UplinkChannels.ToVector();
  for (std::size_t i = 0; i < up.size() && i < 72; ++i) {
    const auto n = static_cast<std::int64_t>(i);
    // The setting is only compared, never used in arithmetic. With s = 1 channels 8 to 15 pass the
    // first test and 65 the second; with s = 8 the first test keeps 64 to 71; with s = -3 only 61
    // passes, as 61 - 64 = -3.
    const bool keep = n / 8 == s || n - 64 == s;
    if (!keep) up[i].Deactivated = true;
  }
  p.UplinkChannels = ChannelList(std::move(up));
}

int Saturate(std::int64_t v) {
  // A bare cast would keep the low bits: 1 << 40 would turn into 0, a valid data rate. Clamped, it
  // becomes INT_MAX, which the lookups reject.
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

Result<FrequencyPlan> BuildFrom(std::string_view band, DwellTime dwell) {
  FrequencyPlan p;
  auto b = lorawan::band::GetConfig(band, false, dwell);
  if (!b.ok()) return b.error();
  // Assigns the Band part of p alone, so ADR and CFList stay empty until a case in Build sets
  // them.
  static_cast<lorawan::band::Band&>(p) = *std::move(b);
  return p;
}

const Error& ErrUnknownPlan() {
  static const Error err = utils::errors::NewErrInvalidArgument("Frequency Band", "unknown");
  return err;
}

}  // namespace

Result<FrequencyPlan> Build(std::string_view name, const Config& config) {
  if (!schema::FrequencyPlan_value.find(name)) return ErrUnknownPlan();
  using E = FrequencyPlanEnum;
  const auto plan = static_cast<E>(*schema::FrequencyPlan_value.find(name));
  constexpr DwellTime kNone = DwellTime::NoLimit;
  constexpr DwellTime k400 = DwellTime::Limit400ms;
  FrequencyPlan p;
  // A value added to the enumeration needs a case here, since one that matches none returns the
  // default-constructed p.
  switch (plan) {
    case E::EU_863_870: {
      CRV_ASSIGN_OR_RETURN(p, BuildFrom("EU_863_870", kNone));
      std::vector<Channel> ch;
      ch.push_back(Channel{868'100'000, Range(0, 5)});
      ch.push_back(Channel{868'300'000, Range(0, 6)});
      ch.push_back(Channel{868'500'000, Range(0, 5)});
      for (std::int64_t f : {867'100'000, 867'300'000, 867'500'000, 867'700'000, 867'900'000}) {
        ch.push_back(Channel{f, Range(0, 5)});
      }
      // A single data rate keeps this channel from claiming 868.8 MHz in Tables.
      ch.push_back(Channel{868'800'000, {7}});
      SetChannels(p, std::move(ch));
      // Devices know the first three channels of the list by default; a CFList tells them the
      // other five, so these values have to match the loop above.
      p.CFList = CFListOf(867'100'000, 867'300'000, 867'500'000, 867'700'000, 867'900'000);
      p.ADR = ADRConfig{0, 5, 2, 14, 3};
      // Stored as configured; every lookup by index checks it.
      p.RX2DataRate = Saturate(config.GetInt(kEURX2DRKey));
      break;
    }
    case E::US_902_928: {
      CRV_ASSIGN_OR_RETURN(p, BuildFrom("US_902_928", k400));
      // Has to follow BuildFrom, which fills in the channels whose flags are set here.
      SelectSubBand(p, config.GetInt(kUSFSBKey));
      p.ADR = ADRConfig{0, 3, 10, 20, 2};
      break;
    }
    case E::AU_915_928: {
      CRV_ASSIGN_OR_RETURN(p, BuildFrom("AU_915_928", k400));
      SelectSubBand(p, config.GetInt(kAUFSBKey));
      p.ADR = ADRConfig{0, 5, 10, 20, 2};
      break;
    }
    // Plans that stop after BuildFrom, like this one, take the band unchanged and have neither
    // CFList nor ADR limits.
    case E::CN_779_787: {
      CRV_ASSIGN_OR_RETURN(p, BuildFrom("CN_779_787", kNone));
      break;
    }
    case E::EU_433: {
      CRV_ASSIGN_OR_RETURN(p, BuildFrom("EU_433", kNone));
      break;
    }
    case E::CN_470_510: {
      CRV_ASSIGN_OR_RETURN(p, BuildFrom("CN_470_510", kNone));
      break;
    }
    case E::IN_865_867: {
      CRV_ASSIGN_OR_RETURN(p, BuildFrom("IN_865_867", kNone));
      break;
    }
    case E::AS_923: {
      CRV_ASSIGN_OR_RETURN(p, BuildFrom("AS_923", k400));
      p.ADR = ADRConfig{0, 5, 2, 14, 2};
      break;
    }
    case E::AS_920_923: {
      // Shares the AS_923 band, so the lookup name differs from the plan name.
      CRV_ASSIGN_OR_RETURN(p, BuildFrom("AS_923", k400));
      std::vector<Channel> ch = Standard({923'200'000, 923'400'000, 922'200'000, 922'400'000,
                                          922'600'000, 922'800'000, 923'000'000, 922'000'000});
      ch.push_back(Channel{922'100'000, {6}});
      ch.push_back(Channel{921'800'000, {7}});
      SetChannels(p, std::move(ch));
      p.CFList = CFListOf(922'200'000, 922'400'000, 922'600'000, 922'800'000, 923'000'000);
      p.ADR = ADRConfig{0, 5, 2, 14, 2};
      break;
    }
    case E::AS_923_925: {
      CRV_ASSIGN_OR_RETURN(p, BuildFrom("AS_923", k400));
      std::vector<Channel> ch = Standard({923'200'000, 923'400'000, 923'600'000, 923'800'000,
                                          924'000'000, 924'200'000, 924'400'000, 924'600'000});
      ch.push_back(Channel{924'500'000, {6}});
      ch.push_back(Channel{924'800'000, {7}});
      SetChannels(p, std::move(ch));
      p.CFList = CFListOf(923'600'000, 923'800'000, 924'000'000, 924'200'000, 924'400'000);
      p.ADR = ADRConfig{0, 5, 2, 14, 2};
      break;
    }
    case E::KR_920_923: {
      CRV_ASSIGN_OR_RETURN(p, BuildFrom("KR_920_923", kNone));
      SetChannels(p, Standard({922'100'000, 922'300'000, 922'500'000, 922'700'000, 922'900'000,
                               923'100'000, 923'300'000}));
      // Three of the seven channels are defaults, which leaves four to announce; the 0 marks the
      // fifth slot as unused.
      p.CFList = CFListOf(922'700'000, 922'900'000, 923'100'000, 923'300'000, 0);
      p.ADR = ADRConfig{0, 5, 2, 14, 2};
      break;
    }
    case E::RU_864_870: {
      CRV_ASSIGN_OR_RETURN(p, BuildFrom("RU_864_870", kNone));
      SetChannels(p, Standard({868'900'000, 869'100'000, 864'100'000, 864'300'000, 864'500'000,
                               864'700'000, 864'900'000}));
      p.CFList = CFListOf(864'100'000, 864'300'000, 864'500'000, 864'700'000, 864'900'000);
      p.ADR = ADRConfig{0, 5, 2, 14, 3};
      break;
    }
  }
  return p;
}

std::vector<Error> CheckSettings(const Config& config) {
  std::vector<Error> out;
  const std::int64_t rx2 = config.GetInt(kEURX2DRKey);
  if (rx2 < 0 || rx2 > 7) {
    out.push_back(utils::errors::Errorf(
        "core/band: {} {} is no data rate of EU_863_870; RX2 lookups with it will fail",
        kEURX2DRKey, rx2));
  }
  for (auto [key, plan] :
       {std::pair{kUSFSBKey, "US_902_928"}, std::pair{kAUFSBKey, "AU_915_928"}}) {
    const std::int64_t s = config.GetInt(key);
    if (s < 0 || s > 7) {
      // Follows the rule in SelectSubBand: a negative s never equals i / 8, so -64 to -1 can match
      // only channel 64 + s, for example 63 for -1.
      out.push_back(utils::errors::Errorf(
          "core/band: {} {} selects no sub-band of {}; {}", key, s, plan,
          s == 8 ? "only the 500 kHz uplink channels stay enabled"
                 : (s >= -64 && s < 0 ? "a single uplink channel stays enabled"
                                      : "no uplink channel stays enabled")));
    }
  }
  return out;
}

Tables::Tables(const Config& config) {
  for (std::string_view name : kTableOrder) {
    auto p = Build(name, config);
    plans_.push_back(Entry{name, p.ok() ? *std::move(p) : FrequencyPlan{}});
    for (const Channel& c : plans_.back().plan.UplinkChannels) {
      // Channels with one data rate claim nothing. Deactivated is not looked at, so the table
      // covers all US sub-bands whichever one is configured.
      if (c.DataRates.size() <= 1) continue;
      const auto f = static_cast<std::uint64_t>(c.Frequency);
      // A linear search, because the list is not sorted until the loop is done.
      const bool claimed = std::any_of(frequencies_.begin(), frequencies_.end(),
                                       [f](const auto& e) { return e.first == f; });
      if (!claimed) frequencies_.emplace_back(f, name);
    }
  }
  // Guess needs this order for its binary search. Frequencies are unique by now, so the names
  // never decide it.
  std::sort(frequencies_.begin(), frequencies_.end());
}

Result<FrequencyPlan> Tables::Get(std::string_view name) const {
  for (const Entry& e : plans_) {
    if (e.name == name) return e.plan;
  }
  return ErrUnknownPlan();
}

std::string_view Tables::Guess(std::uint64_t frequency) const {
  auto it = std::lower_bound(frequencies_.begin(), frequencies_.end(), frequency,
                             [](const auto& e, std::uint64_t f) { return e.first < f; });
  // lower_bound stops at the first entry not below the frequency, which may be a higher one, so
  // equality has to be checked.
  if (it != frequencies_.end() && it->first == frequency) return it->second;
  return {};
}

namespace {

std::once_flag initialize_once;
std::atomic<const Tables*> tables{nullptr};

}  // namespace

std::vector<Error> InitializeTables(const Config& config) {
  std::vector<Error> problems;
  // Concurrent callers wait here until the first has finished. Later calls skip the body, so their
  // list stays empty.
  std::call_once(initialize_once, [&] {
    problems = CheckSettings(config);
    // Lives as long as the process; never changed after this.
    static const Tables built(config);
    // Stored after construction is complete; the release pairs with the acquire loads in Get and
    // Guess, so a reader that sees the pointer also sees the finished tables.
    tables.store(&built, std::memory_order_release);
  });
  return problems;
}

Result<FrequencyPlan> Get(std::string_view name, const Config& config) {
  // From here on config is ignored.
  if (const Tables* t = tables.load(std::memory_order_acquire)) return t->Get(name);
  return Build(name, config);
}

std::string_view Guess(std::uint64_t frequency) {
  // Answered before the table is consulted, so these five give the same result before and after
  // initialization.
  switch (frequency) {
    case 923'200'000:
    case 923'400'000:
      return "AS_923";
    case 922'100'000:
    case 922'300'000:
    case 922'500'000:
      return "KR_920_923";
    default:
      break;
  }
  if (const Tables* t = tables.load(std::memory_order_acquire)) return t->Guess(frequency);
  return {};
}

}  // namespace crv::core::band
