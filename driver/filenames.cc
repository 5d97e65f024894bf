// Input names to tested paths, the report path, and the input-file list.

#include "driver/driver.h"

namespace telvo {

infile *reverse_infiles(infile *head) {
  infile *prev = nullptr;
  while (head) {
    infile *next = head->next;
    head->next = prev;
    prev = head;
    head = next;
  }
  return prev;
}

} // namespace telvo
