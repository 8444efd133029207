"""Local redaction: masks credentials and structured personal data before they leave the process."""

from tarvon_observe._scrub import redact_value

__all__ = ["redact_value"]
