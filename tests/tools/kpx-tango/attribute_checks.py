"""Checks both the test without a database and the one in a real database run on a device
whose driver has the TEC and the current off (the temperature then stays at the ambient's):
every value read in one call, and through the polling thread's history, is the value of its
own attribute."""
import time

# Values that stay put while the driver idles are compared exactly; the photodiode's noise
# moves it a little between two reads.
NEAR = {"Photodiode": 0.05}
SCALARS = ["LockCode", "Locked", "Stable", "ActualTemperature", "TemperatureSetpoint", "TecOn",
           "Current", "CurrentOn", "RampOn", "RampAmplitude", "Threshold", "Photodiode", "Info",
           "FirmwareVersion"]


def give_distinct_values(dev):
    """Set points that differ from every other reading, so that a value read from the wrong
    attribute shows."""
    dev.TemperatureSetpoint = 31.5
    dev.Current = 123.45


def assert_same(test, name, got, expected):
    if name in NEAR:
        test.assertAlmostEqual(got, expected, delta=NEAR[name], msg=name)
    else:
        test.assertEqual(got, expected, name)


def check_combined_reads(test, dev):
    names = SCALARS + ["Scan", "Events"]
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
                assert_same(test, name, value.value, single.value)


def check_polling_history(test, dev, period_ms=200, depth=4):
    names = SCALARS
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
                    assert_same(test, name, record.value, single)
    finally:
        for name in names:
            dev.stop_poll_attribute(name)
