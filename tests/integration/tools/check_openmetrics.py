"""Reads an OpenMetrics text page from stdin with the prometheus_client parser (strict: any
deviation from the format raises) and prints one line per family: name, type, unit, samples."""
import sys

from prometheus_client.openmetrics.parser import text_string_to_metric_families

try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        print(family.name, family.type, family.unit or "-", len(family.samples))
except Exception as err:  # the parser reports every format error as an exception
    print("invalid OpenMetrics page:", err, file=sys.stderr)
    sys.exit(1)
