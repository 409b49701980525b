// Seeds for fuzz_vlpc_session: command lines and data phases a host sends.
#include <fstream>
#include <string>

// Takes one argument, the corpus directory, and writes each seed to its own file, seed0, seed1 and
// so on, in order; any other argument count returns 2.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string seeds[] = {
      "P 0 29\r\nE 0 29\r\nA 0\r\n",
      "W 268439552 8\r\n(`0``````````\r\n0\r\n",
      "W 268439552 48\r\nM!!!\r\n\r\n99\r\n",
      "P 0 0\r\nC 0 268439552 256\r\nM 0 268439552 256\r\nI 0 1\r\n",
      "R 0 64\r\nRESEND\r\nOK\r\nN\r\nJ\r\nK\r\n",
      "G 0 T\r\n?Synchronized\r\n12000\r\n",
      "B 115200 1\r\nW 4294967292 8\r\nC 4294967040 268439552 4096\r\n",
  };
  int n = 0;
  // Binary mode keeps each "\r\n" exactly as written, whatever the platform's text translation.
  for (const std::string& seed : seeds)
    std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(n++), std::ios::binary) << seed;
  return 0;
}
