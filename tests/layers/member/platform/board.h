/*
 * Declares a class whose one virtual method derived classes may override.
 */
#pragma once

class Board
{
public:
  virtual void describe(unsigned char* page);
};
