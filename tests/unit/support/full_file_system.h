#pragma once
// A file system with no room left, for the cases of a full disk: a tmpfs of a few KiB
// mounted on a folder of its own and filled to its last block. Mounting takes root, as
// the tests run in CI; where it fails, `reason` says why, for the test to skip with.
#include <filesystem>
#include <string>

class Full_file_system
{
public:
  explicit Full_file_system(std::filesystem::path const& dir);
  ~Full_file_system();
  Full_file_system(Full_file_system const&) = delete;
  Full_file_system& operator=(Full_file_system const&) = delete;

  bool mounted() const { return _mounted; }
  std::string const& reason() const { return _reason; }
  std::string path() const { return _dir.string(); }

private:
  std::filesystem::path _dir;
  bool _mounted = false;
  std::string _reason;
};
