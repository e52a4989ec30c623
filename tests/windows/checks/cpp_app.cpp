// A C++ application DLL built the ordinary way: it imports libstdc++-6.dll,
// libgcc_s_seh-1.dll and (posix thread model) libwinpthread-1.dll. Its entry runs a thread
// and a few strings through the run-time and answers 50 + the argument count.
#include <string>
#include <thread>

extern "C" __declspec(dllexport) int tarvex_main(int argc, wchar_t** argv, const wchar_t* dllPath) {
  (void)argv;
  std::wstring path(dllPath);
  int result = 0;
  std::thread worker([&] { result = path.find(L"cpp_app.dll") != std::wstring::npos ? 50 + argc : 3; });
  worker.join();
  return result;
}
