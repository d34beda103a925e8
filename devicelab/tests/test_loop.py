"""The event loop: a peer that always has data leaves the timers their turn."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import loop  # noqa: E402


class FairLoop(unittest.TestCase):
    def test_a_reader_that_always_finds_data_leaves_the_timers_their_turn(self):
        class Flood:  # a peer that always has more
            def recv(self, _size):
                return b"x" * 1024

        events = loop.Loop()
        left, right = socket.socketpair()
        self.addCleanup(right.close)
        fired = []

        async def reader():
            link = loop.Link(left)
            link.sock = Flood()
            loop.call_at(time.monotonic(), lambda: fired.append(True))
            reads = 0
            while not fired and reads < 10000 and await link.read():
                reads += 1
            left.close()
            return reads
        try:
            reads = events.run(reader())
        finally:
            events.close()
        self.assertTrue(fired, "a timer that was due did not run in 10000 reads")
        self.assertLessEqual(reads, loop.READS_PER_TURN)

    def test_a_task_left_waiting_ends_with_the_run(self):
        ended = []

        async def waits():
            try:
                await loop.Future()
            finally:  # as a session opened ahead closes its link: in the loop
                ended.append(loop.running())

        async def main():
            loop.spawn(waits())
            await loop.Turn()
        events = loop.Loop()
        try:
            events.run(main())
            self.assertEqual(ended, [events])
        finally:
            events.close()

    def test_a_second_waiter_on_one_link_is_loud(self):
        events = loop.Loop()
        left, right = socket.socketpair()
        left.setblocking(False)
        self.addCleanup(right.close)

        async def both():
            link = loop.Link(left)
            # A hang guard: a lost waiter would wait for ever, as nothing comes.
            loop.call_at(time.monotonic() + 30, link.close)
            loop.spawn(link.read())  # nothing comes: it waits
            await loop.Turn()
            try:
                await link.read()
            finally:
                link.close()
        try:
            with self.assertRaisesRegex(RuntimeError, "wait on one link at once"):
                events.run(both())
        finally:
            events.close()


if __name__ == "__main__":
    unittest.main()


class Places(unittest.TestCase):
    def test_a_wait_for_a_place_that_runs_out_owes_none(self):
        # One place, held; a wait for it that runs out, and one that gets it as it is given
        # back: the place the first was never given is not lost, nor given twice.
        async def run():
            places = loop.Semaphore(1)
            self.assertTrue(await places.taken_by(time.monotonic() + 1))
            late = await places.taken_by(time.monotonic() + 0.05)
            waiter = loop.spawn(places.taken_by(time.monotonic() + 30))
            await loop.sleep(0.01)
            places.give()
            got = await waiter
            places.give()
            return late, got, places.free, len(places.waiting)
        events = loop.Loop()
        try:
            self.assertEqual(events.run(run()), (False, True, 1, 0))
        finally:
            events.close()

    def test_a_thread_s_result_and_error_come_to_the_loop(self):
        def fails():
            raise ValueError("in the thread")

        async def run():
            value = await loop.in_thread(lambda: 6 * 7)
            try:
                await loop.in_thread(fails)
            except ValueError as error:
                return value, str(error)
        events = loop.Loop()
        try:
            self.assertEqual(events.run(run()), (42, "in the thread"))
        finally:
            events.close()
