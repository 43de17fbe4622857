/*
 * Writes the text to a temporary file, runs the Python validator on it and turns its exit status
 * into a test result that carries the validator's output.
 */
#include "support/schema_document.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

::testing::AssertionResult is_valid_document(std::string const& text)
{
  char path[] = "/tmp/schema_document.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
    return ::testing::AssertionFailure() << "cannot write the document to " << path;
  close(fd);
  std::string command = std::string("python3 ") + BOOTSET_VALIDATOR + " " + path + " 2>&1";
  FILE* run = popen(command.c_str(), "r");
  std::string said;
  char buffer[4096];
  for (size_t n; run && (n = fread(buffer, 1, sizeof(buffer), run)) > 0;)
    said.append(buffer, n);
  // -1 does not count as a normal exit, so a validator that could not be run fails the check.
  int status = run ? pclose(run) : -1;
  unlink(path);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << said << "in the document:\n" << text;
}
