// The gateway simulator as a program: sends one uplink through a router and prints the downlink
// it gets back, with its receive window.
//
//   devgateway --devnet .run --setup --uplink 40F17DBE4900020001954378762B11FF0D
//   devgateway --router 127.0.0.1:1901 --ca router.cert --id gw1 --token-file gw1.token
//              --uplink <hex>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "api/handler/handler.crv.grpc.h"
#include "devgateway/devgateway.h"
#include "grpc/server/lock_checks.h"
#include "utils/encoding/hex.h"

namespace dg = crv::tools::devgateway;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  // Trailing line ends are cut because the token files' text goes into call metadata, where a
  // newline is not a legal character. Line breaks inside the text stay, as a PEM certificate needs
  // them.
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::map<std::string, std::string> ReadEnv(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=' only, so "A=b=c" gives A the value "b=c". Lines without '=' are
    // skipped and a repeated name keeps its last value. A file that cannot be opened gives an
    // empty map, which main reports as no network.
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

template <class T>
T FromHex(const std::string& text) {
  T v;
  // The length is checked against the target type before decoding, since DecodeValidHex gets only
  // a raw pointer and no size. A type with 4 bytes takes exactly 8 digits. A mismatch ends the
  // program with status 2 instead of returning.
  if (!crv::utils::encoding::ValidateHex(text).ok() || text.size() != 2 * v.bytes.size()) {
    std::cerr << "devgateway: not " << 2 * v.bytes.size() << " hex digits: " << text << "\n";
    std::exit(2);
  }
  crv::utils::encoding::DecodeValidHex(text, v.bytes.data());
  return v;
}

int Usage() {
  std::cerr << "usage: devgateway (--devnet DIR | --router HOST:PORT [--ca FILE] --id ID "
               "--token-file FILE) [--gateway ID] [--setup] --uplink HEX [--wait SECONDS]\n";
  // Status 2 stands for a bad command line or bad hex, 1 for a failure while running.
  return 2;
}

// The application and the ABP device of the test uplink, through the handler's manager.
bool Setup(const std::map<std::string, std::string>& env) {
  const std::string ca = Slurp(env.at("CRV_DEVNET_HANDLER_CERT"));
  ::grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca;
  crv::rpc::server::Connection conn(
      ::grpc::CreateChannel(env.at("CRV_DEVNET_HANDLER_ADDRESS"), ::grpc::SslCredentials(tls)));
  crv::api::handler::ApplicationManagerClient client(conn);
  const auto ctx = crv::rpc::server::Context().WithOutgoingMetadata(
      {{"token", Slurp(env.at("CRV_DEVNET_APP_TOKEN_FILE"))}});
  const std::string app = env.at("CRV_DEVNET_APP_ID");
  crv::api::handler::ApplicationIdentifier id;
  id.AppID = app;
  crv::rpc::server::CallOptions call;
  call.deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  // A failed registration is printed but does not stop the setup: SetDevice still runs, and its
  // result alone decides what is returned.
  if (auto r = client.RegisterApplication(ctx, id, call); !r.ok()) {
    std::cerr << "devgateway: could not register application " << app << ": "
              << r.error().message() << "\n";
  }
  crv::api::handler::Device dev;
  dev.AppID = app;
  dev.DevID = "devnet-abp";
  auto& lw = dev.MutableLoRaWANDevice();
  // The application and device IDs are set on the LoRaWAN part as well as on the device around it,
  // so a change to one has to be made to both.
  lw.AppID = app;
  lw.DevID = dev.DevID;
  lw.AppEUI = FromHex<crv::core::types::AppEUI>("0102030405060708");
  lw.DevEUI = FromHex<crv::core::types::DevEUI>("0004A30B001C0531");
  // This has to match the address in the uplink. The example frame at the top of the file has
  // F17DBE49 after its first byte, which is 49BE7DF1 in little-endian order.
  lw.DevAddr = FromHex<crv::core::types::DevAddr>("49BE7DF1");
  lw.NwkSKey = FromHex<crv::core::types::NwkSKey>("44024241ED4CE9A68C6A8BC055233FD3");
  lw.AppSKey = FromHex<crv::core::types::AppSKey>("EC925802AE430CA77FD3DD73CB2CC588");
  // A fixed test frame carries the same frame counter each time it is sent, while LoRaWAN normally
  // expects the counter to rise.
  lw.DisableFCntCheck = true;
  // A deadline is a point in time, not a duration, so it is set anew; otherwise SetDevice would
  // get only what registration left of its 10 seconds.
  call.deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  if (auto r = client.SetDevice(ctx, dev, call); !r.ok()) {
    std::cerr << "devgateway: could not set device devnet-abp: " << r.error().message() << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  crv::rpc::server::TurnOffLockOrderChecks();
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--setup") {
      args[a] = "1";
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      args[a] = argv[++i];
    } else {
      return Usage();
    }
  }
  if (!args.count("--uplink")) return Usage();
  dg::Options o;
  std::map<std::string, std::string> env;
  // With --devnet the address, certificate and token come from the env file, and --router, --ca,
  // --id and --token-file are not looked at.
  if (args.count("--devnet")) {
    env = ReadEnv(args["--devnet"] + "/env");
    if (env.empty()) {
      std::cerr << "devgateway: no network described in " << args["--devnet"] << "/env\n";
      return 1;
    }
    o.router = env["CRV_DEVNET_ROUTER_ADDRESS"];
    o.ca_pem = Slurp(env["CRV_DEVNET_ROUTER_CERT"]);
    // The first of a comma-separated list: "gw1,gw2" gives gw1, and a single name is taken whole
    // because find then returns npos.
    o.id = env["CRV_DEVNET_GATEWAYS"].substr(0, env["CRV_DEVNET_GATEWAYS"].find(','));
    if (args.count("--gateway")) o.id = args["--gateway"];
    // The token file is named after the gateway, so this has to follow the --gateway override.
    o.token = Slurp(env["CRV_DEVNET_GATEWAY_TOKENS"] + "/" + o.id + ".token");
  } else {
    if (!args.count("--router") || !args.count("--id") || !args.count("--token-file")) {
      return Usage();
    }
    o.router = args["--router"];
    if (args.count("--ca")) o.ca_pem = Slurp(args["--ca"]);
    o.id = args["--id"];
    o.token = Slurp(args["--token-file"]);
  }
  // Setup needs the handler's address and files from the env map, so --setup without --devnet
  // exits with 1. It runs before the uplink so that the device is set by the time the frame
  // arrives.
  if (args.count("--setup") && (env.empty() || !Setup(env))) return 1;

  const std::string& hex = args["--uplink"];
  if (!crv::utils::encoding::ValidateHex(hex).ok()) {
    std::cerr << "devgateway: the uplink is not hex\n";
    return 2;
  }
  // Sized before decoding, because DecodeValidHex writes through the pointer and does not grow the
  // vector.
  std::vector<std::uint8_t> payload(hex.size() / 2);
  crv::utils::encoding::DecodeValidHex(hex, payload.data());

  auto gw = dg::Gateway::Connect(o);
  if (!gw.ok()) {
    std::cerr << "devgateway: could not connect to " << o.router << ": " << gw.error().message()
              << "\n";
    return 1;
  }
  // Give the subscription a moment to be in place before the uplink asks for downlink options.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto ts = (*gw)->Uplink(payload);
  if (!ts.ok()) {
    std::cerr << "devgateway: uplink failed: " << ts.error().message() << "\n";
    return 1;
  }
  std::cout << "sent uplink at concentrator time " << *ts << " from " << o.id << "\n";
  // The default of 4 s reaches past the second data window, 2 s after the uplink. The wait ends
  // early when a downlink arrives or the stream ends.
  const int wait = args.count("--wait") ? std::stoi(args["--wait"]) : 4;
  auto down = (*gw)->NextDownlink(std::chrono::seconds(wait));
  if (!down) {
    std::cout << "no downlink within " << wait << " s\n";
    // Hearing nothing is not a failure, so a script has to read the output to tell this from a
    // received downlink.
    return 0;
  }
  // The window is judged as for a data frame. With an uplink at 1500000, a downlink timestamp of
  // 2500000 prints RX1 and 3500000 prints RX2.
  const auto w = dg::WindowOf(*ts, down->message.GatewayConfiguration.Timestamp, false);
  std::cout << "downlink " << crv::utils::encoding::HexEncode(down->message.Payload.value_or(std::vector<std::uint8_t>{})) << " in "
            << (w == dg::Window::kRX1 ? "RX1" : w == dg::Window::kRX2 ? "RX2" : "no window")
            << (down->InTime() ? ", in time" : ", late") << "\n";
  return 0;
}
