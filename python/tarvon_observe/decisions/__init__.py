"""Decisions taken inside the process, without the control plane."""
