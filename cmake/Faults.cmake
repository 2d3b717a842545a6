# The faults of tests/faults/fault_module.cpp, in one place: stream-demo's
# and the .NET client's tests run against every one of QSS_FAULTS, and
# stream-demo's --read data against those ReadStreamingData can show (the
# other two break only what the whole-record read gives). A fault added to
# the module is added here, and every list that runs against it follows.
set(QSS_FAULTS drop swap corrupt nosamples lag shrink lastheaders status blockheaders boundaries)
set(QSS_FAULTS_ONLY_WHOLE_RECORDS_SHOW blockheaders boundaries)
set(QSS_FAULTS_READ_DATA_SHOWS ${QSS_FAULTS})
list(REMOVE_ITEM QSS_FAULTS_READ_DATA_SHOWS ${QSS_FAULTS_ONLY_WHOLE_RECORDS_SHOW})
