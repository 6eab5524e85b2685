#!/usr/bin/env python3
"""Reads an h2load --log-file (tab-separated: start time in microseconds, status, microseconds to the end
of the response) and prints "P50_MS P99_MS" over the answered requests."""
import sys


def main():
    times = []
    with open(sys.argv[1]) as log:
        for line in log:
            fields = line.split("\t")
            if len(fields) >= 3 and fields[1].strip() not in ("", "-1"):
                times.append(int(fields[2]))
    if not times:
        print("- -")
        return
    times.sort()

    def pick(q):
        return times[min(len(times) - 1, int(q * len(times)))] / 1000.0

    print(f"{pick(0.50):.2f} {pick(0.99):.2f}")


if __name__ == "__main__":
    main()
