/*
 * Stores 1 in the page's first byte, which must be writable.
 */
#include "platform/board.h"

void Board::describe(unsigned char* page)
{
  page[0] = 1;
}
