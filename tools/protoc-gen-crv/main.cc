/*
 * Hands the crv generator to protoc's plugin runner, which passes it requests.
 */
#include <google/protobuf/compiler/plugin.h>

#include "generator.h"

int main(int argc, char* argv[]) {
  crv::gen::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
