// Enciphers a file into the ".obf" form the library deciphers:
//   encipher_model <plain-in> <obf-out>
// The key is the library's own (the build setting ORV_MODEL_KEY), so a
// build always deciphers what it enciphered.

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "effects_pipeline/utils/obfuscator.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: encipher_model <plain-in> <obf-out>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "encipher_model: cannot open " << argv[1] << "\n";
    return 1;
  }
  const std::string plain((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::cerr << "encipher_model: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::unique_ptr<quelvin::Obfuscator> obfuscator =
      quelvin::Obfuscator::Create();
  std::string ciphertext;
  if (obfuscator == nullptr || !obfuscator->Obfuscate(plain, &ciphertext)) {
    std::cerr << "encipher_model: cannot encipher " << argv[1] << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(ciphertext.data(), static_cast<std::streamsize>(ciphertext.size()));
  out.close();
  if (!out) {
    std::cerr << "encipher_model: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
