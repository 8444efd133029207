"""What instrumentation of other libraries needs in order to find the run it reports to."""
