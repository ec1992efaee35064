"""Checks both the test without a database and the one in a real database run on a device
whose driver has the TEC and the current off (the temperature then stays at the ambient's):
every value read in one call, and through the polling thread's history, is the value of its
own attribute."""
import time

# Values that stay put while the driver idles are compared exactly; the photodiode's noise and
# a temperature still relaxing to the ambient's move between two reads: those must lie between
# a read before and one after, give or take this much.
MOVING = {"Photodiode": 0.05, "ActualTemperature": 0.01}
SCALARS = ["LockCode", "Locked", "Stable", "ActualTemperature", "TemperatureSetpoint", "TecOn",
           "Current", "CurrentOn", "RampOn", "RampAmplitude", "Threshold", "Photodiode", "Info",
           "FirmwareVersion"]


def give_distinct_values(dev):
    """Set points that differ from every other reading, so that a value read from the wrong
    attribute shows."""
    dev.TemperatureSetpoint = 31.5
    dev.Current = 123.45


def assert_same(test, name, got, first, last):
    """`got` was read between the reads `first` and `last` of attribute `name`."""
    if name in MOVING:
        low, high = min(first, last) - MOVING[name], max(first, last) + MOVING[name]
        test.assertTrue(low <= got <= high, "%s: %r not within [%r, %r]" % (name, got, low, high))
    else:
        test.assertEqual(got, last, name)


def check_combined_reads(test, dev):
    names = SCALARS + ["Scan", "Events"]
    before = {name: dev.read_attribute(name).value for name in MOVING}
    together = dev.read_attributes(names)
    for name, value in zip(names, together):
        with test.subTest(name=name):
            single = dev.read_attribute(name)
            test.assertEqual(value.name, name)
            test.assertEqual(value.quality, single.quality)
            if name == "Scan":
                test.assertEqual(len(value.value), len(single.value))
            elif name == "Events":
                test.assertEqual(list(value.value or []), list(single.value or []))
            else:
                assert_same(test, name, value.value, before.get(name), single.value)


def check_polling_history(test, dev, period_ms=200, depth=4):
    names = SCALARS
    before = {name: dev.read_attribute(name).value for name in MOVING}
    for name in names:
        dev.poll_attribute(name, period_ms)
    try:
        time.sleep(depth * period_ms / 1000 + 1)
        for name in names:
            with test.subTest(name=name):
                single = dev.read_attribute(name).value
                history = dev.attribute_history(name, depth)
                test.assertEqual(len(history), depth)
                for record in history:
                    test.assertFalse(record.has_failed, name)
                    assert_same(test, name, record.value, before.get(name), single)
    finally:
        for name in names:
            dev.stop_poll_attribute(name)
