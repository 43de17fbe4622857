/*
 * Drives the serial port driver against a register model that can record each access with its
 * width, value and repeat count. Most tests attach the port first, clear the record, set flags or
 * input in the model and then compare the accesses a single call made. Waits are tested with a
 * transmitter that never gets room, or with a model that stops the run after a number of idle
 * reads. The last group puts the console on top of the port and checks newline handling, line
 * breaks and overruns from there.
 */
#include "drivers/scif_port.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/console.h"
#include "drivers/register_block.h"
#include "env/host_scif.h"
#include "support/test_platform.h"

// Found by GoogleTest through the namespace of the argument type, so it has to stand outside the
// unnamed namespace below. Width and count print in decimal, the rest in hex.
void PrintTo(Host_scif::Access const& a, std::ostream* os)
{
  *os << (a.write ? "write" : "read") << " reg 0x" << std::hex << a.reg << " at +0x"
      << a.byte_offset << " value 0x" << a.value << std::dec << " width " << a.width << " x"
      << a.count;
}

namespace
{

using Access = Host_scif::Access;
constexpr uint64_t Base = Host_scif::Default_base;
constexpr uint16_t Fer = 1u << 3; // framing error, which the driver must leave alone
constexpr uint16_t Per = 1u << 2; // parity error, likewise

// Describes a read for comparison with the record. The byte offset equals the register number,
// which holds only for a register shift of 0. A count above 1 stands for identical reads in a row,
// which the record keeps as one entry.
Access rd(uint64_t reg, unsigned width, uint64_t value, uint64_t count = 1)
{
  return {false, reg, reg, width, value, count};
}

Access wr(uint64_t reg, unsigned width, uint64_t value)
{
  return {true, reg, reg, width, value, 1};
}

// A port attached to a fresh register model, with the attach itself left out of the record.
struct Scif_line {
  Scif_line()
  {
    // Must come before clear_accesses(), which throws when no record is kept.
    scif.keep_access_record();
    port.attach(&regs);
    scif.clear_accesses();
  }

  Host_scif scif;
  Mmio_register_block regs{Base, 0};
  Scif_port port;
};

// GoogleTest builds a new fixture for each test, so each one starts with a fresh model and a newly
// attached port.
class Scif : public ::testing::Test, protected Scif_line
{
};

// The firmware's baud-rate divider is for the clock it selected: with another selection
// every byte would reach the line garbled.
TEST(ScifAttach, EnablesTransmitAndReceiveOnTheFirmwaresClockWithoutInterrupts)
{
  struct Case {
    uint16_t firmware;
    uint16_t attached;
  };
  // The two lowest bits are the clock selection and survive; 0x0030 is set and everything else is
  // dropped. For example 0x00f1 keeps 0x0001 and becomes 0x0031.
  for (Case c :
       {Case{0x0000, 0x0030}, Case{0x0032, 0x0032}, Case{0x00f1, 0x0031}, Case{0xffff, 0x0033}}) {
    SCOPED_TRACE(c.firmware);
    Host_scif scif;
    scif.keep_access_record();
    scif.start_control(c.firmware);
    Mmio_register_block regs(Base, 0);
    Scif_port port;
    EXPECT_TRUE(port.attach(&regs));
    // One read and one write: the register must not pass through an intermediate value that has
    // another clock selection.
    EXPECT_EQ(scif.accesses(), (std::vector<Access>{rd(Host_scif::Scscr, 2, c.firmware),
                                                    wr(Host_scif::Scscr, 2, c.attached)}));
    port.write("ok", 2, true);
    EXPECT_EQ(scif.line(), "ok");
  }
}

TEST_F(Scif, DetachSwitchesTheControlRegisterOff)
{
  port.detach();
  EXPECT_EQ(scif.scscr(), 0);
}

TEST_F(Scif, WriteOfNothingTouchesNoRegister)
{
  EXPECT_EQ(port.write("x", 0, true), 0);
  EXPECT_EQ(port.write("x", 0, false), 0);
  EXPECT_TRUE(scif.accesses().empty());
}

// Per byte: wait for room, send, then acknowledge TDFE and TEND while every other flag
// (a byte received meanwhile, error bits) keeps its state.
TEST_F(Scif, BlockingWriteSendsEachByteAndClearsOnlyTheTransmitFlags)
{
  scif.set_status(Fer);
  scif.queue_input("k");
  // The transmitter has room from the start, so a single status read is enough before each byte.
  uint16_t const before = Host_scif::Dr | Fer | Host_scif::Tdfe | Host_scif::Tend;
  // A flag is cleared by writing 0 to it and kept by writing 1, so the value holds the flags that
  // must survive.
  uint16_t const written_back = Host_scif::Dr | Fer;

  EXPECT_EQ(port.write("ab", 2, true), 2);

  EXPECT_EQ(scif.transmitted, "ab");
  std::vector<Access> per_byte = {rd(Host_scif::Scfsr, 2, before), wr(Host_scif::Scftdr, 1, 'a'),
                                  rd(Host_scif::Scfsr, 2, before),
                                  wr(Host_scif::Scfsr, 2, written_back)};
  std::vector<Access> expected = per_byte;
  expected.insert(expected.end(), per_byte.begin(), per_byte.end());
  // Each byte makes four accesses, so index 5 is the data write of the second byte.
  expected[5].value = 'b';
  EXPECT_EQ(scif.accesses(), expected);
  // The received byte is still there after two rounds of clearing transmit flags.
  EXPECT_EQ(port.read_char(false), 'k');
}

TEST(ScifWrite, NonBlockingStopsAtTheFirstByteWithoutRoom)
{
  struct Case {
    long room;
    int taken;
    char const* sent;
  };
  // A room of -1 means no limit. With room for two bytes the call returns 2 and leaves the other
  // three to the caller.
  for (Case c : {Case{0, 0, ""}, Case{2, 2, "ab"}, Case{-1, 5, "abcde"}}) {
    SCOPED_TRACE(c.room);
    Scif_line line;
    line.scif.limit_transmit(c.room);
    EXPECT_EQ(line.port.write("abcde", 5, false), c.taken);
    EXPECT_EQ(line.scif.transmitted, c.sent);
  }
}

TEST_F(Scif, BlockingWriteGivesUpWaitingAfterABoundedNumberOfStatusReads)
{
  scif.limit_transmit(0);
  EXPECT_EQ(port.write("xy", 2, true), 2);
  EXPECT_EQ(scif.transmitted, "xy");

  // With no room ever reported, each byte costs 3000001 status reads and is then sent regardless,
  // so the call still returns 2. A wedged line slows output down but cannot hang the loader.
  std::vector<Access> expected = {
      rd(Host_scif::Scfsr, 2, 0, 3000001), wr(Host_scif::Scftdr, 1, 'x'),
      rd(Host_scif::Scfsr, 2, 0),          wr(Host_scif::Scfsr, 2, 0),
      rd(Host_scif::Scfsr, 2, 0, 3000001), wr(Host_scif::Scftdr, 1, 'y'),
      rd(Host_scif::Scfsr, 2, 0),          wr(Host_scif::Scfsr, 2, 0),
  };
  EXPECT_EQ(scif.accesses(), expected);
}

// TEND sets once the FIFO has emptied and the last byte has left the shift register.
TEST_F(Scif, DrainWaitsUntilEverythingTakenHasLeftTheLine)
{
  scif.time_transmit(5);
  std::string const text(40, 'x');
  port.write(text.data(), text.size(), true);
  // When write() returns, 16 bytes are still in the FIFO and one is in the shift register; the
  // other 23 of the 40 have gone. Without this backlog the drain below would prove nothing.
  ASSERT_EQ(scif.unsent(), Host_scif::Fifo_bytes + 1);

  port.drain();
  EXPECT_EQ(scif.unsent(), 0u);
  EXPECT_EQ(scif.line(), text);
  // The read that found TEND set was the last access.
  EXPECT_EQ(scif.accesses().back(), rd(Host_scif::Scfsr, 2, Host_scif::Tdfe | Host_scif::Tend));
}

TEST_F(Scif, DrainOfAnIdleLineReadsTheStatusOnceAndOfAWedgedOneGivesUpBounded)
{
  port.drain();
  EXPECT_EQ(scif.accesses(),
            (std::vector<Access>{rd(Host_scif::Scfsr, 2, Host_scif::Tdfe | Host_scif::Tend)}));

  scif.clear_accesses();
  scif.limit_transmit(0);
  port.drain();
  // The same bound as for a blocking write, after which drain() returns although TEND never came.
  EXPECT_EQ(scif.accesses(), (std::vector<Access>{rd(Host_scif::Scfsr, 2, 0, 3000001)}));
}

TEST_F(Scif, ReadCharReturnsEveryByteValueAndAcknowledgesTheReceiveFlags)
{
  // 0x80 and 0xff would come out negative if the byte were sign-extended, and 0xff would then
  // equal the -1 that means no character.
  for (int byte : {0x00, 0x41, 0x7f, 0x80, 0xff}) {
    SCOPED_TRACE(byte);
    scif.clear_accesses();
    scif.queue_input(std::string(1, static_cast<char>(byte)));
    EXPECT_EQ(port.read_char(true), byte);
    uint16_t const seen = Host_scif::Dr | Host_scif::Tdfe | Host_scif::Tend;
    // Status, data, then status again: once the only byte is taken, DR is already gone from the
    // second read, and the write back leaves the transmit flags set.
    std::vector<Access> expected = {rd(Host_scif::Scfsr, 2, seen),
                                    rd(Host_scif::Scfrdr, 1, static_cast<uint64_t>(byte)),
                                    rd(Host_scif::Scfsr, 2, Host_scif::Tdfe | Host_scif::Tend),
                                    wr(Host_scif::Scfsr, 2, Host_scif::Tdfe | Host_scif::Tend)};
    EXPECT_EQ(scif.accesses(), expected);
  }
}

TEST_F(Scif, BreakGivesMinusOneWithoutReadingDataAndClearsOnlyBreakAndReceiveFlags)
{
  uint16_t const all = Host_scif::Brk | Host_scif::Er | Host_scif::Rdf | Host_scif::Dr | Fer | Per;
  // A blocking read must return on a break too, rather than wait on for a character.
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking);
    scif.clear_accesses();
    scif.set_status(all);
    EXPECT_EQ(port.read_char(blocking), -1);
    EXPECT_EQ(scif.reads_of(Host_scif::Scfrdr), 0u);
    // The break, ER, RDF and DR bits are written as 0; the framing and parity errors and the
    // transmit flags are written as 1 and stay.
    uint16_t const kept = Fer | Per | Host_scif::Tdfe | Host_scif::Tend;
    EXPECT_EQ(scif.writes_to(Host_scif::Scfsr), std::vector<uint64_t>{kept});
    EXPECT_EQ(port.char_ready(), 0);
  }
}

TEST_F(Scif, NonBlockingReadOnAnIdleLineReadsTheStatusOnce)
{
  EXPECT_EQ(port.read_char(false), -1);
  EXPECT_EQ(scif.accesses(),
            (std::vector<Access>{rd(Host_scif::Scfsr, 2, Host_scif::Tdfe | Host_scif::Tend)}));
}

TEST_F(Scif, BlockingReadKeepsPollingAnIdleLine)
{
  // Ends the run after 500 idle reads; a blocking read has no limit of its own and would otherwise
  // never return.
  scif.stop_when_idle(500);
  Host_stop stop = run_until_stop([&] { port.read_char(true); });
  EXPECT_EQ(stop.reason, Host_stop::Keys_exhausted);
  EXPECT_EQ(scif.reads_of(Host_scif::Scfsr), 500u);
}

TEST(ScifCharReady, ReportsDataReceiveFullAndBreakOnly)
{
  struct Case {
    uint16_t flags;
    int ready;
  };
  // The result has bits of its own: 0x01 for DR, 0x02 for RDF and 0x10 for a break. In the last
  // case DR and the break combine to 0x11 while ER adds nothing.
  for (Case c : {Case{0, 0}, Case{Host_scif::Dr, 0x01}, Case{Host_scif::Rdf, 0x02},
                 Case{Host_scif::Brk, 0x10}, Case{Host_scif::Er, 0}, Case{Fer | Per, 0},
                 Case{Host_scif::Brk | Host_scif::Dr | Host_scif::Er, 0x11}}) {
    SCOPED_TRACE(c.flags);
    Scif_line line;
    line.scif.set_status(c.flags);
    EXPECT_EQ(line.port.char_ready(), c.ready);
  }
}

TEST_F(Scif, ClearRxErrorClearsOnlyAPendingOverrun)
{
  port.clear_rx_error();
  EXPECT_TRUE(scif.writes_to(Host_scif::Sclsr).empty());

  // The extra bit 0x0100 shows that the write back drops only the overrun flag and keeps the rest
  // of the register.
  scif.set_line_status(Host_scif::Orer | 0x0100);
  port.clear_rx_error();
  EXPECT_EQ(scif.writes_to(Host_scif::Sclsr), std::vector<uint64_t>{0x0100});
}

TEST_F(Scif, ReceiveInterruptTogglesOnlyItsBit)
{
  EXPECT_TRUE(port.set_rx_interrupt(true));
  // 0x0030 from the attach plus the receive interrupt bit 0x0040.
  EXPECT_EQ(scif.scscr(), 0x0070);
  EXPECT_TRUE(port.set_rx_interrupt(false));
  EXPECT_EQ(scif.scscr(), 0x0030);
}

TEST(ScifShift, RegisterOffsetsAreSpreadByTheShift)
{
  // Model and register block must be given the same shift, or they would disagree about where each
  // register lies.
  Host_scif scif(Base, 2);
  scif.keep_access_record();
  Mmio_register_block regs(Base, 2);
  EXPECT_EQ(regs.register_address(Scif_port::Scfsr), Base + 0x40);
  Scif_port port;
  port.attach(&regs);
  scif.clear_accesses();
  port.char_ready();
  ASSERT_EQ(scif.accesses().size(), 1u);
  EXPECT_EQ(scif.accesses()[0].reg, Host_scif::Scfsr);
  // Register 0x10 shifted left by 2 is 0x40; the model still reports it under its unshifted
  // number.
  EXPECT_EQ(scif.accesses()[0].byte_offset, 0x40u);
}

// The record is kept only on request; asking an unkept one is a fault of the test.
TEST(ScifRecord, AModelWithoutARecordStillWorksAndRefusesToShowOne)
{
  Host_scif scif;
  Mmio_register_block regs(Base, 0);
  Scif_port port;
  port.attach(&regs);
  EXPECT_EQ(port.write("ok", 2, true), 2);
  EXPECT_EQ(scif.line(), "ok");
  EXPECT_THROW(scif.accesses(), std::logic_error);
  EXPECT_THROW(scif.reads_of(Host_scif::Scfsr), std::logic_error);
  EXPECT_THROW(scif.clear_accesses(), std::logic_error);
}

class Scif_console : public Scif
{
protected:
  // The port is a member of the fixture and dies with it, so the console must let go of it after
  // each test.
  void TearDown() override { set_console(nullptr); }
};

TEST_F(Scif_console, OutputReachesTheLineWithCarriageReturns)
{
  set_console(&port);
  // Returns the 3 bytes it was given, not the 4 that went out with the added carriage return.
  EXPECT_EQ(Console::write(1, "a\nb", 3), 3);
  EXPECT_EQ(scif.transmitted, "a\r\nb");
}

TEST_F(Scif_console, KeyWaitPassesOverALineBreak)
{
  set_console(&port);
  // read_char() reports the break as -1, which the key wait must not hand on as a key.
  scif.queue_break();
  scif.queue_input("k");
  EXPECT_EQ(console_getchar(), 'k');
}

// Seventeen keys typed ahead overrun the 16-byte FIFO: the FIFO keeps the first 16, and the
// receiver takes nothing more until the overrun is cleared.
TEST_F(Scif_console, KeyWaitReceivesTheNextKeyAfterAnOverrun)
{
  set_console(&port);
  // Makes the test end with a stop instead of hanging if the overrun is never cleared.
  scif.stop_when_idle(1000);
  std::string const ahead = "abcdefghijklmnopq";
  scif.type_ahead(ahead);
  scif.queue_input("k");
  std::string got;
  for (size_t i = 0; i < Host_scif::Fifo_bytes; ++i)
    got.push_back(static_cast<char>(console_getchar()));
  EXPECT_EQ(got, ahead.substr(0, Host_scif::Fifo_bytes));
  // The overrun is left pending while the FIFO still has keys to deliver; the seventeenth, 'q', is
  // lost.
  EXPECT_TRUE(scif.writes_to(Host_scif::Sclsr).empty());

  EXPECT_EQ(console_getchar(), 'k');
  // Only the overrun flag was set, so the value written back is 0.
  EXPECT_EQ(scif.writes_to(Host_scif::Sclsr), std::vector<uint64_t>{0});
}

TEST_F(Scif_console, IdleModeEndsAKeyWaitOnceTheInputRanOut)
{
  set_console(&port);
  scif.stop_when_idle(100);
  scif.queue_input("y");
  EXPECT_EQ(console_getchar(), 'y');
  // With the single key used up, the second wait meets nothing but idle reads and the model stops
  // it.
  Host_stop stop = run_until_stop([] { console_getchar(); });
  EXPECT_EQ(stop.reason, Host_stop::Keys_exhausted);
}

} // namespace
