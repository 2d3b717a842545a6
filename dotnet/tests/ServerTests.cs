// The .NET client against the built module, fed by a data source thread that
// calls the callback address as a driver does. Prints each test's result and
// "N passed, N failed"; exits 1 when anything failed.
//
//     mono qss_dotnet_tests.exe <module> <older module> <Exports.cmake>
//
// <older module> exports only StartServer, GetBufferCount and
// ReadStreamingData, the three the client needs. <Exports.cmake> is the
// project's table of decorated names.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;
using Quorlan.StreamingServer;

static class ServerTests {
    static string modulePath, olderModulePath, exportTablePath;

    static int Main(string[] args) {
        if (args.Length != 3) {
            Console.Error.WriteLine("usage: qss_dotnet_tests.exe <module> <older module> <Exports.cmake>");
            return 2;
        }
        modulePath = args[0];
        olderModulePath = args[1];
        exportTablePath = args[2];
        Console.WriteLine("runtime: {0}-bit, {1}", IntPtr.Size * 8, Environment.Version);
        var tests = new List<KeyValuePair<string, Action>> {
            Test("packet layout is the data source's for this bitness", PacketLayout),
            Test("every decorated name is the export table's, for each platform and bitness", DecoratedNames),
            Test("the client's assembly carries the project's version", AssemblyVersion),
            Test("a producer thread's records arrive intact through Read", StreamThroughRead),
            Test("a producer thread's records arrive intact through Records", StreamThroughRecords),
            Test("a small capacity drops samples but takes the records", SmallCapacity),
            Test("arrays sized once take whole records only, every sample kept", ArraysSizedOnce),
            Test("limits far above what waits allocate only for what waits", LimitsAboveWhatWaits),
            Test("an empty queue reads as empty arrays", EmptyQueue),
            Test("a null array gets ERR_NULL_ARGUMENT and reads nothing", NullArguments),
            Test("arrays shorter than the counts are refused before the module writes", ShortArrays),
            Test("negative counts are refused", NegativeCounts),
            Test("the callback address is the same on every call", CallbackAddress),
            Test("a module that is not ours names the first missing export", NotOurModule),
            Test("a missing file names the path", MissingFile),
            Test("an older module loads and names the later exports it lacks", OlderModule),
            Test("Wait returns once the minimum waits, or at the timeout", WaitForRecords),
            Test("BufferLimit sets and reports the limit; packets over it are counted", BufferLimit),
            Test("calls after Dispose throw instead of calling unloaded code", AfterDispose),
            Test("ReadRecords takes the longest run of whole records that fits, and names what a record too large needs",
                 ReadRecordsBoundaries),
            Test("ReadRecords: a null array gets ERR_NULL_ARGUMENT and reads nothing; no room for a record reads nothing",
                 ReadRecordsNullArguments),
            Test("ReadRecords waits for a first record up to its timeout, or without limit", ReadRecordsWaits),
            Test("ReadRecords gives each drop once, to the first record after it", ReadRecordsDroppedBefore),
            Test("a producer thread's records arrive intact through ReadRecords(), its arrays grown as records need",
                 StreamThroughReadRecordsIterator),
            Test("ReadRecords() grows arrays that start empty, and refuses negative sizes", ReadRecordsIteratorGrows),
            Test("Version is the module's, the client's own", ServerVersion),
            Test("a producer thread's records arrive intact through the documented host loop: three threads, " +
                 "some records larger than its arrays", DocumentedLoopWithLiveSources),
            Test("the documented host loop reports every gap before the record it precedes", DocumentedLoopReportsGaps),
            Test("the host loop in the client's opening comment is the one the tests run", DocumentedLoopIsTheComments),
        };
        int passed = 0, failed = 0;
        foreach (var test in tests) {
            try {
                test.Value();
                Console.WriteLine("ok      {0}", test.Key);
                passed++;
            } catch (Exception e) {
                Console.WriteLine("FAILED  {0}: {1}", test.Key, e);
                failed++;
            }
        }
        Console.WriteLine("{0} passed, {1} failed", passed, failed);
        return failed == 0 ? 0 : 1;
    }

    static KeyValuePair<string, Action> Test(string name, Action body) {
        return new KeyValuePair<string, Action>(name, body);
    }

    // The version project() declares, in the CMakeLists.txt above the export table's folder.
    static void AssemblyVersion() {
        string root = System.IO.Path.GetDirectoryName(System.IO.Path.GetDirectoryName(System.IO.Path.GetFullPath(exportTablePath)));
        var match = System.Text.RegularExpressions.Regex.Match(
            System.IO.File.ReadAllText(System.IO.Path.Combine(root, "CMakeLists.txt")),
            @"project\(QuorlanStreamingServer VERSION ([0-9]+\.[0-9]+\.[0-9]+)");
        True(match.Success, "project(... VERSION x.y.z) in CMakeLists.txt");
        Equal(match.Groups[1].Value, typeof(Server).Assembly.GetName().Version.ToString(3), "assembly version");
    }

    // --- checks ---

    static void Equal<T>(T expected, T actual, string what) {
        if (!EqualityComparer<T>.Default.Equals(expected, actual)) {
            throw new Exception(string.Format("{0}: expected {1}, got {2}", what, expected, actual));
        }
    }

    static void True(bool condition, string what) {
        if (!condition) throw new Exception(what);
    }

    static TException Throws<TException>(Action action, string what) where TException : Exception {
        try {
            action();
        } catch (TException e) {
            return e;
        }
        throw new Exception(what + ": no " + typeof(TException).Name);
    }

    // --- the data source ---

    // What record n carries: every shape the read must handle, cycling. Tags
    // are negative for odd n; headers use the top bit, which must arrive
    // positive.
    sealed class Expected {
        public int Tag;
        public double HeaderA, HeaderB;
        public double[] Samples;
        public BlockData[] Blocks;
    }

    static float[] Floats(int n, int count) {
        var samples = new float[count];
        for (int i = 0; i < count; i++) samples[i] = (float)((n * 31 + i) * 0.125 - 100.3);
        return samples;
    }

    static Expected RecordFor(int n) {
        uint a = 0x80000000u + (uint)n, b = 0xFFFFFFFFu - (uint)n;
        BlockData[] blocks;
        switch (n % 6) {
        case 0:  // no blocks: headers 0, no samples
            blocks = new BlockData[0];
            break;
        case 1:  // a null first block: headers 0, the second block's samples
            blocks = new[] { null, new BlockData(a, b, Floats(n, 3)) };
            break;
        case 2:
            blocks = new[] { new BlockData(a, b, Floats(n, n % 300)) };
            break;
        case 3:  // a null sample array: no samples from that block
            blocks = new[] { new BlockData(a, b, null), new BlockData(7, 8, Floats(n, 5)) };
            break;
        case 4:
            blocks = new[] { new BlockData(a, b, Floats(n, 17)), new BlockData(1, 2, Floats(n + 1, 1)),
                             new BlockData(3, 4, Floats(n + 2, 64)) };
            break;
        default:  // a block of no samples
            blocks = new[] { new BlockData(a, b, new float[0]) };
            break;
        }
        var samples = new List<double>();
        foreach (BlockData block in blocks) {
            if (block != null && block.Samples != null) {
                foreach (float sample in block.Samples) samples.Add(sample);
            }
        }
        bool first = blocks.Length > 0 && blocks[0] != null;
        return new Expected {
            Tag = n % 2 == 0 ? 1000 + n : -(1000 + n),
            HeaderA = first ? blocks[0].HeaderA : 0,
            HeaderB = first ? blocks[0].HeaderB : 0,
            Samples = samples.ToArray(),
            Blocks = blocks,
        };
    }

    static void Send(Server server, int first, int count) {
        StreamDataCallback callback = server.Callback;
        for (int n = first; n < first + count; n++) {
            Expected record = RecordFor(n);
            using (var packet = new Packet(record.Blocks)) {
                Equal(0, callback(record.Tag, packet.Address), "callback's result");
            }
        }
    }

    // A data-source thread sending records 0..count-1 while `take` reads on
    // this thread; `take` returns how many it checked. Fails when the producer
    // is done, nothing waits and records are still missing.
    static void Stream(Server server, int count, Func<int, int> take) {
        Exception failure = null;
        var producer = new Thread(() => {
            try {
                Send(server, 0, count);
            } catch (Exception e) {
                failure = e;
            }
        });
        producer.Start();
        int received = 0;
        try {
            while (received < count) {
                bool finished = !producer.IsAlive;
                int taken = take(received);
                received += taken;
                if (taken == 0 && finished) break;
                if (taken == 0) Thread.Yield();
            }
        } finally {
            producer.Join();
        }
        if (failure != null) throw failure;
        Equal(count, received, "records received");
        Equal(0, server.BufferCount(), "records left");
        Equal(0, server.DroppedCount(), "packets dropped");
    }

    static void CheckRecord(int n, int tag, double a, double b, double[] samples, int offset, int length) {
        Expected expected = RecordFor(n);
        Equal(expected.Tag, tag, "tag of record " + n);
        Equal(expected.HeaderA, a, "headerA of record " + n);
        Equal(expected.HeaderB, b, "headerB of record " + n);
        Equal(expected.Samples.Length, length, "samples of record " + n);
        for (int i = 0; i < length; i++) {
            Equal(expected.Samples[i], samples[offset + i], "sample " + i + " of record " + n);
        }
    }

    static int SampleCount(int first, int count) {
        int total = 0;
        for (int n = first; n < first + count; n++) total += RecordFor(n).Samples.Length;
        return total;
    }

    static Server Open() {
        var server = new Server(modulePath);
        server.Read();  // a test starts from an empty queue
        return server;
    }

    // --- tests ---

    static void PacketLayout() {
        // field, offset in a 32-bit process, in a 64-bit one
        var blockFields = new object[,] {
            { "HeaderA", 4, 4 }, { "HeaderB", 8, 8 }, { "SampleCount", 16, 16 }, { "Samples", 20, 24 },
            { "ClearedOnCopy0", 28, 36 }, { "Reserved3a", 36, 44 },
        };
        int column = IntPtr.Size == 4 ? 1 : 2;
        for (int i = 0; i < blockFields.GetLength(0); i++) {
            var field = (string)blockFields[i, 0];
            Equal((int)blockFields[i, column], (int)Marshal.OffsetOf(typeof(StreamBlock), field),
                  "offset of StreamBlock." + field);
        }
        Equal(IntPtr.Size == 4 ? 4 : 8, (int)Marshal.OffsetOf(typeof(StreamPacket), "Blocks"),
              "offset of StreamPacket.Blocks");
        Equal(IntPtr.Size == 4 ? 44 : 56, Marshal.SizeOf(typeof(StreamBlock)), "size of StreamBlock");
        Equal(IntPtr.Size == 4 ? 20 : 32, Marshal.SizeOf(typeof(StreamPacket)), "size of StreamPacket");
    }

    static void DecoratedNames() {
        // Rows of the table: "function|Itanium|32-bit Visual C++|64-bit Visual C++|signature".
        var row = new System.Text.RegularExpressions.Regex("^\\s*\"([A-Za-z]+)\\|([^|]+)\\|([^|]+)\\|([^|]+)\\|");
        int rows = 0;
        foreach (string line in System.IO.File.ReadAllLines(exportTablePath)) {
            var match = row.Match(line);
            if (!match.Success) continue;
            string function = match.Groups[1].Value;
            Equal(match.Groups[2].Value, Server.DecoratedName(function, false, 64), function + " on Linux");
            Equal(match.Groups[2].Value, Server.DecoratedName(function, false, 32), function + " on 32-bit Linux");
            Equal(match.Groups[3].Value, Server.DecoratedName(function, true, 32), function + " on 32-bit Windows");
            Equal(match.Groups[4].Value, Server.DecoratedName(function, true, 64), function + " on 64-bit Windows");
            rows++;
        }
        True(rows >= 3, "rows found in " + exportTablePath + ": " + rows);
        Equal(Server.DecoratedName("GetBufferCount", false, 64), Server.DecoratedName("GetBufferCount"),
              "the name for this process");
        Equal(null, Server.DecoratedName("NoSuchFunction"), "a function not in the table");
    }

    static void StreamThroughRead() {
        using (Server server = Open()) {
            Stream(server, 3000, received => {
                Batch batch = server.Read();
                int taken = batch.Tags.Length;
                Equal(taken, batch.HeaderA.Length, "headerA's length");
                Equal(taken, batch.HeaderB.Length, "headerB's length");
                Equal(SampleCount(received, taken), batch.Samples.Length, "samples' length");
                int offset = 0;
                for (int i = 0; i < taken; i++) {
                    int length = RecordFor(received + i).Samples.Length;
                    CheckRecord(received + i, batch.Tags[i], batch.HeaderA[i], batch.HeaderB[i],
                                batch.Samples, offset, length);
                    offset += length;
                }
                return taken;
            });
        }
    }

    static void StreamThroughRecords() {
        using (Server server = Open()) {
            Stream(server, 3000, received => {
                int taken = 0;
                foreach (Record record in server.Records()) {
                    CheckRecord(received + taken, record.Tag, record.HeaderA, record.HeaderB,
                                record.Samples, 0, record.Samples.Length);
                    taken++;
                }
                return taken;
            });
        }
    }

    static void SmallCapacity() {
        using (Server server = Open()) {
            Send(server, 2, 3);  // 2, 5 and 82 samples
            Batch batch = server.Read(2, 4);
            Equal(2, batch.Tags.Length, "records taken");
            Equal(4, batch.Samples.Length, "samples kept");
            var first = RecordFor(2).Samples;
            var second = RecordFor(3).Samples;
            var both = new List<double>(first);
            both.AddRange(second);
            for (int i = 0; i < 4; i++) Equal(both[i], batch.Samples[i], "sample " + i);
            Equal(1, server.BufferCount(), "records left");
            Batch rest = server.Read();
            CheckRecord(4, rest.Tags[0], rest.HeaderA[0], rest.HeaderB[0], rest.Samples, 0, rest.Samples.Length);
        }
    }

    static void ArraysSizedOnce() {
        using (Server server = Open()) {
            const int count = 60;
            Send(server, 0, count);  // records of 0 to 82 samples: 4 of them may not fit 100
            var a = new double[4];
            var b = new double[4];
            var tags = new int[4];
            var samples = new double[100];
            int next = 0, reads = 0;
            while (next < count) {
                int taken, written;
                server.ReadInto(a, b, tags, samples, out taken, out written);
                True(taken > 0, "a read after record " + next + " took nothing");
                int offset = 0;
                for (int i = 0; i < taken; i++, next++) {
                    int length = RecordFor(next).Samples.Length;
                    CheckRecord(next, tags[i], a[i], b[i], samples, offset, length);
                    offset += length;
                }
                Equal(offset, written, "samples written");
                reads++;
            }
            Equal(0, server.BufferCount(), "records left");
            True(reads >= count / 4, "no read took more than the arrays hold");
            Send(server, 1, 2);  // 3 and 2 samples
            int none, nothing;
            Throws<InvalidOperationException>(
                () => server.ReadInto(a, b, tags, new double[1], out none, out nothing),
                "a next record larger than the array");
            Equal(2, server.BufferCount(), "records left after a record too large");
        }
    }

    static void LimitsAboveWhatWaits() {
        using (Server server = Open()) {
            Send(server, 0, 5);
            // Sized by the limits, the arrays would take 40 GiB of address space, which a 64-bit
            // system hands out without touching it: the peak shows it.
            long before = System.Diagnostics.Process.GetCurrentProcess().PeakVirtualMemorySize64;
            Batch batch = server.Read(int.MaxValue, int.MaxValue);
            long grown = System.Diagnostics.Process.GetCurrentProcess().PeakVirtualMemorySize64 - before;
            True(grown < (1L << 30), "address space grew by " + (grown >> 20) + " MiB");
            Equal(5, batch.Tags.Length, "records read");
            for (int n = 0, offset = 0; n < 5; offset += RecordFor(n).Samples.Length, n++) {
                CheckRecord(n, batch.Tags[n], batch.HeaderA[n], batch.HeaderB[n], batch.Samples, offset,
                            RecordFor(n).Samples.Length);
            }
            Equal(0, server.Read(int.MaxValue, int.MaxValue).Tags.Length, "records read from an empty queue");
        }
    }

    static void EmptyQueue() {
        using (Server server = Open()) {
            Equal(0, server.BufferCount(), "records waiting");
            Equal(0, server.NextRecordSampleCount(), "samples of the next record");
            foreach (Batch batch in new[] { server.Read(), server.Read(5, 5) }) {
                Equal(0, batch.Tags.Length + batch.HeaderA.Length + batch.HeaderB.Length + batch.Samples.Length,
                      "elements returned");
            }
            foreach (Record record in server.Records()) throw new Exception("a record from nowhere: " + record.Tag);
            int taken, written;
            server.ReadInto(0, new double[0], new double[0], new int[0], 0, new double[0], out taken, out written);
            Equal(0, taken + written, "records and samples read into empty arrays");
        }
    }

    static void NullArguments() {
        using (Server server = Open()) {
            Send(server, 0, 3);
            var a = new double[3];
            var b = new double[3];
            var tags = new int[3];
            var samples = new double[100];
            var cases = new[] {
                new { Name = "headerA", A = (double[])null, B = b, Tags = tags, Samples = samples },
                new { Name = "headerB", A = a, B = (double[])null, Tags = tags, Samples = samples },
                new { Name = "tags", A = a, B = b, Tags = (int[])null, Samples = samples },
                new { Name = "samples", A = a, B = b, Tags = tags, Samples = (double[])null },
            };
            foreach (var c in cases) {
                int taken = -1, written = -1;
                var x = c;
                var e = Throws<StreamingServerException>(
                    () => server.ReadInto(3, x.A, x.B, x.Tags, 100, x.Samples, out taken, out written),
                    "null " + c.Name);
                Equal(Server.ErrNullArgument, e.Status, "status for null " + c.Name);
                Equal("ReadStreamingData returned 0xBFFC0001 (ERR_NULL_ARGUMENT: an array was null)", e.Message,
                      "message");
                Equal(3, server.BufferCount(), "records left after null " + c.Name);
            }
            Batch batch = server.Read();
            for (int n = 0, offset = 0; n < 3; offset += RecordFor(n).Samples.Length, n++) {
                CheckRecord(n, batch.Tags[n], batch.HeaderA[n], batch.HeaderB[n], batch.Samples, offset,
                            RecordFor(n).Samples.Length);
            }
        }
    }

    static void ShortArrays() {
        using (Server server = Open()) {
            Send(server, 4, 2);  // 82 samples, then none
            var cases = new[] {
                new { Name = "headerA", A = 1, B = 2, Tags = 2, Samples = 100 },
                new { Name = "headerB", A = 2, B = 1, Tags = 2, Samples = 100 },
                new { Name = "tags", A = 2, B = 2, Tags = 1, Samples = 100 },
                new { Name = "samples", A = 2, B = 2, Tags = 2, Samples = 99 },
            };
            foreach (var c in cases) {
                int taken, written;
                var x = c;
                var e = Throws<ArgumentException>(
                    () => server.ReadInto(2, new double[x.A], new double[x.B], new int[x.Tags], 100,
                                          new double[x.Samples], out taken, out written),
                    "short " + c.Name);
                Equal(c.Name, e.ParamName, "argument named");
                Equal(2, server.BufferCount(), "records left after short " + c.Name);
            }
        }
    }

    static void NegativeCounts() {
        using (Server server = Open()) {
            Throws<ArgumentOutOfRangeException>(() => server.Read(-1), "Read(-1)");
            Throws<ArgumentOutOfRangeException>(() => server.Read(1, -1), "Read(1, -1)");
        }
    }

    static void CallbackAddress() {
        using (Server server = Open()) {
            IntPtr address = server.CallbackAddress;
            True(address != IntPtr.Zero, "a null callback address");
            Equal(address, server.CallbackAddress, "second address");
            Equal(0, server.BufferCount(), "records queued by asking");
        }
    }

    static void NotOurModule() {
        var e = Throws<MissingExportException>(() => new Server("libm.so.6"), "loading libm");
        Equal("StartServer", e.Function, "missing function");
        True(e.Message.Contains(Server.DecoratedName("StartServer")), "message names the symbol: " + e.Message);
    }

    static void MissingFile() {
        var e = Throws<DllNotFoundException>(() => new Server("/no/such/module.so"), "loading a missing file");
        True(e.Message.Contains("/no/such/module.so"), "message names the path: " + e.Message);
        True(e.Message.Contains("No such file"), "message gives the system's reason: " + e.Message);
    }

    static void OlderModule() {
        using (var server = new Server(olderModulePath)) {
            Equal(7, server.BufferCount(), "the older module's count");
            Batch batch = server.Read(5, 5);  // sized by the caller: no count needed
            Equal(0, batch.Tags.Length, "records read from the older module");
            int none;
            var cases = new[] {
                new { Function = "GetBufferSampleCount", Call = (Action)(() => server.BufferSampleCount()) },
                new { Function = "GetBufferSampleCount", Call = (Action)(() => server.Read()) },
                new { Function = "GetDroppedCount", Call = (Action)(() => server.DroppedCount()) },
                new { Function = "GetNextRecordSampleCount", Call = (Action)(() => server.NextRecordSampleCount()) },
                new { Function = "GetNextRecordSampleCount", Call = (Action)(() => server.Records().GetEnumerator().MoveNext()) },
                new { Function = "WaitForBufferCount", Call = (Action)(() => server.Wait(1, 0)) },
                new { Function = "SetBufferLimit", Call = (Action)(() => server.BufferLimit.GetHashCode()) },
                new { Function = "SetBufferLimit", Call = (Action)(() => server.BufferLimit = 1) },
                new { Function = "ReadStreamingRecords", Call = (Action)(() => server.ReadRecords(
                    new int[1], new int[1], new int[1], new double[1], new double[1], new int[1], new double[1],
                    out none, out none, out none)) },
                new { Function = "ReadStreamingRecords", Call = (Action)(() => server.ReadRecords()) },
                new { Function = "GetServerVersion", Call = (Action)(() => server.Version.GetHashCode()) },
            };
            foreach (var c in cases) {
                var e = Throws<MissingExportException>(c.Call, c.Function);
                Equal(c.Function, e.Function, "missing function");
                True(e.Message.Contains(c.Function), "message names the function: " + e.Message);
            }
        }
    }

    static void WaitForRecords() {
        using (Server server = Open()) {
            Equal(0, server.Wait(1, 0), "a wait with no time and no records");
            Send(server, 0, 3);
            Equal(3, server.Wait(2, -1), "a wait for fewer than wait");
            Equal(3, server.Wait(5, 1), "a wait that times out");
            server.Read();
            // A producer sends until the wait returns: with no limit, only once 2000 wait.
            int stop = 0, sent = 0;
            var producer = new Thread(() => {
                while (Volatile.Read(ref stop) == 0) Send(server, sent++, 1);
            });
            producer.Start();
            int waiting = server.Wait(2000, -1);
            Volatile.Write(ref stop, 1);
            producer.Join();
            True(waiting >= 2000, "a wait without limit returned with " + waiting + " records");
            Batch batch = server.Read();
            Equal(sent, batch.Tags.Length, "records read after the wait");
            for (int n = 0, offset = 0; n < sent; offset += RecordFor(n).Samples.Length, n++) {
                CheckRecord(n, batch.Tags[n], batch.HeaderA[n], batch.HeaderB[n], batch.Samples, offset,
                            RecordFor(n).Samples.Length);
            }
        }
    }

    static void BufferLimit() {
        using (Server server = Open()) {
            try {
                Equal(0, server.BufferLimit, "the default limit");
                server.BufferLimit = 1;
                Equal(1, server.BufferLimit, "the limit set");
                Throws<ArgumentOutOfRangeException>(() => server.BufferLimit = -1, "a negative limit");
                Equal(1, server.BufferLimit, "the limit after a refused negative one");
                // Ten packets of 300,000 bytes of samples against 1 MiB: three fit, a fourth
                // may overshoot by one packet, the rest are dropped and counted; what was
                // queued first stays.
                int dropped = server.DroppedCount();
                var samples = new float[75000];
                for (int n = 0; n < 10; n++) {
                    using (var packet = new Packet(new BlockData((uint)n, 0, samples))) {
                        Equal(0, server.Callback(n, packet.Address), "callback's result");
                    }
                }
                int queued = server.BufferCount();
                True(queued >= 3 && queued <= 4, queued + " packets of 300,000 bytes queued under 1 MiB");
                Equal(10 - queued, server.DroppedCount() - dropped, "packets dropped");
                Batch batch = server.Read();
                for (int n = 0; n < queued; n++) Equal(n, batch.Tags[n], "tag of the record kept");
            } finally {
                server.BufferLimit = 0;
            }
        }
    }

    // --- whole records ---

    // The per-record and per-block arrays of one ReadRecords call, each filled with a value no
    // read writes, so that a check sees what a read left alone.
    sealed class RecordArrays {
        public int[] Tags, BlockCounts, DroppedBefore, SampleCounts;
        public double[] HeaderA, HeaderB, Samples;
        public int Records, Blocks, Written;

        public RecordArrays(int tags, int blockCounts, int droppedBefore, int headerA, int headerB,
                            int sampleCounts, int samples) {
            Tags = new int[tags];
            BlockCounts = new int[blockCounts];
            DroppedBefore = new int[droppedBefore];
            HeaderA = new double[headerA];
            HeaderB = new double[headerB];
            SampleCounts = new int[sampleCounts];
            Samples = new double[samples];
        }

        public RecordArrays(int records, int blocks, int samples)
            : this(records, records, records, blocks, blocks, blocks, samples) {}

        public int Read(Server server, int timeoutMilliseconds = 0) {
            foreach (int[] array in new[] { Tags, BlockCounts, DroppedBefore, SampleCounts }) {
                for (int i = 0; i < array.Length; i++) array[i] = Unwritten;
            }
            foreach (double[] array in new[] { HeaderA, HeaderB, Samples }) {
                for (int i = 0; i < array.Length; i++) array[i] = double.NaN;
            }
            return server.ReadRecords(Tags, BlockCounts, DroppedBefore, HeaderA, HeaderB, SampleCounts,
                                      Samples, out Records, out Blocks, out Written, timeoutMilliseconds);
        }

        // Every element past the counts is as Read left it.
        public void Untouched(int records, int blocks, int samples) {
            foreach (int[] array in new[] { Tags, BlockCounts, DroppedBefore }) {
                for (int i = records; i < array.Length; i++) Equal(Unwritten, array[i], "a per-record element past the records");
            }
            for (int j = blocks; j < SampleCounts.Length; j++) Equal(Unwritten, SampleCounts[j], "sampleCounts past the blocks");
            foreach (double[] array in new[] { HeaderA, HeaderB }) {
                for (int j = blocks; j < array.Length; j++) True(double.IsNaN(array[j]), "a header past the blocks");
            }
            for (int i = samples; i < Samples.Length; i++) True(double.IsNaN(Samples[i]), "a sample past the samples");
        }
    }

    const int Unwritten = int.MinValue + 12345;

    // A block as a whole-record read gives it: a null pointer reads as headers 0 and count -1, a
    // null sample array as no samples.
    static void CheckBlock(string what, BlockData expected, double a, double b, int count,
                           double[] samples, int offset) {
        if (expected == null) {
            Equal(0.0, a, "headerA of " + what + ", a null block");
            Equal(0.0, b, "headerB of " + what + ", a null block");
            Equal(-1, count, "sample count of " + what + ", a null block");
            return;
        }
        Equal((double)expected.HeaderA, a, "headerA of " + what);
        Equal((double)expected.HeaderB, b, "headerB of " + what);
        int length = expected.Samples == null ? 0 : expected.Samples.Length;
        Equal(length, count, "sample count of " + what);
        for (int i = 0; i < length; i++) {
            if ((double)expected.Samples[i] != samples[offset + i]) {
                Equal((double)expected.Samples[i], samples[offset + i], "sample " + i + " of " + what);
            }
        }
    }

    static int BlockSamples(BlockData block) {
        return block == null || block.Samples == null ? 0 : block.Samples.Length;
    }

    // Records first.. of RecordFor in the arrays: every tag, block count, header and sample, no
    // drops, and counts that add up.
    static void CheckWholeRecords(int first, RecordArrays read) {
        int j = 0, s = 0;
        for (int i = 0; i < read.Records; i++) {
            int n = first + i;
            Expected expected = RecordFor(n);
            Equal(expected.Tag, read.Tags[i], "tag of record " + n);
            Equal(expected.Blocks.Length, read.BlockCounts[i], "blocks of record " + n);
            Equal(0, read.DroppedBefore[i], "packets dropped before record " + n);
            for (int k = 0; k < expected.Blocks.Length; k++, j++) {
                CheckBlock("block " + k + " of record " + n, expected.Blocks[k], read.HeaderA[j],
                           read.HeaderB[j], read.SampleCounts[j], read.Samples, s);
                s += BlockSamples(expected.Blocks[k]);
            }
        }
        Equal(j, read.Blocks, "blocks written");
        Equal(s, read.Written, "samples written");
        read.Untouched(read.Records, j, s);
    }

    static void CheckWholeRecord(int n, Record record) {
        Expected expected = RecordFor(n);
        Equal(expected.Tag, record.Tag, "tag of record " + n);
        Equal(0, record.DroppedBefore, "packets dropped before record " + n);
        Equal(expected.HeaderA, record.HeaderA, "headerA of record " + n);
        Equal(expected.HeaderB, record.HeaderB, "headerB of record " + n);
        Equal(expected.Samples.Length, record.Samples.Length, "samples of record " + n);
        Equal(expected.Blocks.Length, record.Blocks.Count, "blocks of record " + n);
        int offset = 0;
        for (int k = 0; k < expected.Blocks.Length; k++) {
            Block block = record.Blocks[k];
            string what = "block " + k + " of record " + n;
            Equal(expected.Blocks[k] == null, block.IsNull, what + " is null");
            True(block.Samples.Array == record.Samples, what + ": samples in the record's array");
            Equal(offset, block.Samples.Offset, what + ": where its samples start");
            Equal(BlockSamples(expected.Blocks[k]), block.Samples.Count, what + ": samples");
            CheckBlock(what, expected.Blocks[k], block.HeaderA, block.HeaderB, block.SampleCount,
                       record.Samples, offset);
            offset += block.Samples.Count;
        }
    }

    // Open, with no drops left to be given to the first record: an earlier test may have left
    // some, and an empty packet read takes them.
    static Server OpenForRecords() {
        Server server = Open();
        using (var empty = new Packet()) Equal(0, server.Callback(0, empty.Address), "callback's result");
        var arrays = new RecordArrays(4, 4, 4);
        Equal(0, arrays.Read(server), "status of the read that takes the drops");
        Equal(1, arrays.Records, "records of the read that takes the drops");
        return server;
    }

    static void ReadRecordsBoundaries() {
        // The arrays' lengths: tags, blockCounts, droppedBefore, headerA, headerB, sampleCounts,
        // samples. Records 0..59 hold up to 3 blocks and 82 samples.
        var cases = new[] {
            new { Name = "room for all", Lengths = new[] { 256, 256, 256, 1000, 1000, 1000, 100000 } },
            new { Name = "four records a read", Lengths = new[] { 4, 4, 4, 1000, 1000, 1000, 100000 } },
            new { Name = "three blocks a read", Lengths = new[] { 256, 256, 256, 3, 3, 3, 100000 } },
            new { Name = "82 samples a read", Lengths = new[] { 256, 256, 256, 1000, 1000, 1000, 82 } },
            new { Name = "tags the shortest", Lengths = new[] { 2, 9, 5, 100, 100, 100, 1000 } },
            new { Name = "blockCounts the shortest", Lengths = new[] { 9, 2, 5, 100, 100, 100, 1000 } },
            new { Name = "droppedBefore the shortest", Lengths = new[] { 5, 9, 2, 100, 100, 100, 1000 } },
            new { Name = "headerA the shortest", Lengths = new[] { 256, 256, 256, 3, 50, 7, 1000 } },
            new { Name = "headerB the shortest", Lengths = new[] { 256, 256, 256, 7, 3, 50, 1000 } },
            new { Name = "sampleCounts the shortest", Lengths = new[] { 256, 256, 256, 50, 7, 3, 1000 } },
            new { Name = "two blocks, grown", Lengths = new[] { 256, 256, 256, 2, 2, 2, 100000 } },
            new { Name = "81 samples, grown", Lengths = new[] { 256, 256, 256, 1000, 1000, 1000, 81 } },
            new { Name = "too few blocks and samples, grown", Lengths = new[] { 16, 16, 16, 2, 2, 2, 81 } },
            new { Name = "too few samples, grown", Lengths = new[] { 16, 16, 16, 3, 3, 3, 10 } },
            new { Name = "no blocks, grown", Lengths = new[] { 16, 16, 16, 0, 0, 0, 0 } },
        };
        using (Server server = OpenForRecords()) {
            const int count = 60;
            foreach (var c in cases) {
                int[] l = c.Lengths;
                var read = new RecordArrays(l[0], l[1], l[2], l[3], l[4], l[5], l[6]);
                Send(server, 0, count);
                int next = 0, tooLarge = 0;
                while (next < count) {
                    // What the arrays take: the longest run of records, from the oldest, that fits.
                    int records = Math.Min(l[0], Math.Min(l[1], l[2]));
                    int blockRoom = Math.Min(l[3], Math.Min(l[4], l[5])), sampleRoom = l[6];
                    int fit = 0, blocks = 0, samples = 0;
                    while (next + fit < count && fit < records) {
                        Expected e = RecordFor(next + fit);
                        if (blocks + e.Blocks.Length > blockRoom || samples + e.Samples.Length > sampleRoom) break;
                        blocks += e.Blocks.Length;
                        samples += e.Samples.Length;
                        fit++;
                    }
                    int status = read.Read(server);
                    string at = c.Name + ", read at record " + next;
                    if (fit == 0) {
                        Expected e = RecordFor(next);
                        Equal(Server.ErrRecordTooLarge, status, "status, " + at);
                        Equal(0, read.Records, "records, " + at);
                        Equal(e.Blocks.Length, read.Blocks, "blocks needed, " + at);
                        Equal(e.Samples.Length, read.Written, "samples needed, " + at);
                        read.Untouched(0, 0, 0);
                        Equal(count - next, server.BufferCount(), "records left, " + at);
                        // What the host loop does: grow to what the record needs.
                        int needBlocks = Math.Max(read.Blocks, blockRoom), needSamples = Math.Max(read.Written, sampleRoom);
                        l = new[] { l[0], l[1], l[2], needBlocks, needBlocks, needBlocks, needSamples };
                        read = new RecordArrays(l[0], l[1], l[2], l[3], l[4], l[5], l[6]);
                        tooLarge++;
                        continue;
                    }
                    Equal(0, status, "status, " + at);
                    Equal(fit, read.Records, "records, " + at);
                    CheckWholeRecords(next, read);
                    next += fit;
                    Equal(count - next, server.BufferCount(), "records left, " + at);
                }
                Equal(c.Name.EndsWith("grown"), tooLarge > 0, c.Name + ": a record too large for the arrays");
            }
            Equal(0, server.DroppedCount(), "packets dropped");
        }
    }

    static void ReadRecordsNullArguments() {
        using (Server server = OpenForRecords()) {
            Send(server, 0, 3);
            string[] names = { "tags", "blockCounts", "droppedBefore", "headerA", "headerB", "sampleCounts", "samples" };
            for (int k = 0; k < names.Length; k++) {
                var arrays = new RecordArrays(3, 10, 100);
                if (k == 0) arrays.Tags = null;
                if (k == 1) arrays.BlockCounts = null;
                if (k == 2) arrays.DroppedBefore = null;
                if (k == 3) arrays.HeaderA = null;
                if (k == 4) arrays.HeaderB = null;
                if (k == 5) arrays.SampleCounts = null;
                if (k == 6) arrays.Samples = null;
                var e = Throws<StreamingServerException>(() => server.ReadRecords(
                    arrays.Tags, arrays.BlockCounts, arrays.DroppedBefore, arrays.HeaderA, arrays.HeaderB,
                    arrays.SampleCounts, arrays.Samples, out arrays.Records, out arrays.Blocks,
                    out arrays.Written), "null " + names[k]);
                Equal(Server.ErrNullArgument, e.Status, "status for null " + names[k]);
                Equal("ReadStreamingRecords returned 0xBFFC0001 (ERR_NULL_ARGUMENT: an array was null)",
                      e.Message, "message");
                Equal(3, server.BufferCount(), "records left after null " + names[k]);
            }
            // No room for a record: nothing read, the queue as it was.
            var none = new RecordArrays(0, 10, 100);
            Equal(0, none.Read(server), "status of a read of no records");
            Equal(0, none.Records + none.Blocks + none.Written, "counts of a read of no records");
            Equal(3, server.BufferCount(), "records left after a read of no records");
            var all = new RecordArrays(3, 10, 100);
            Equal(0, all.Read(server), "status");
            CheckWholeRecords(0, all);
        }
    }

    static void ReadRecordsWaits() {
        using (Server server = OpenForRecords()) {
            var arrays = new RecordArrays(4, 10, 100);
            foreach (int timeout in new[] { 0, 1 }) {
                Equal(0, arrays.Read(server, timeout), "status of a read of an empty queue, timeout " + timeout);
                Equal(0, arrays.Records + arrays.Blocks + arrays.Written, "counts after timeout " + timeout);
            }
            // Without limit: returns with the record a data-source thread sends, whenever it comes.
            Exception failure = null;
            var producer = new Thread(() => {
                try {
                    Send(server, 4, 1);
                } catch (Exception e) {
                    failure = e;
                }
            });
            producer.Start();
            try {
                Equal(0, arrays.Read(server, -1), "status of a read without limit");
            } finally {
                producer.Join();
            }
            if (failure != null) throw failure;
            Equal(1, arrays.Records, "records read without limit");
            CheckWholeRecords(4, arrays);
        }
    }

    // Drops at places a script sets: 'r' sends the next record, 'd' a packet over the limit.
    // Each record must carry the drops since the record before it; the drops at a script's end
    // go to the next script's first record.
    static void ReadRecordsDroppedBefore() {
        string[] scripts = { "rddrrdrd", "drr", "rdddrdr", "rrrrdd", "r" };
        using (Server server = OpenForRecords())
        using (var oversized = new Packet(new BlockData(1, 2, new float[300000]))) {  // 1.2 MB
            try {
                server.BufferLimit = 1;
                int dropped = server.DroppedCount(), pending = 0, reported = 0, next = 0;
                var arrays = new RecordArrays(2, 10, 1000);  // two records a read: drops span reads
                foreach (string script in scripts) {
                    var expected = new List<int>();
                    int first = next;
                    foreach (char step in script) {
                        if (step == 'd') {
                            Equal(0, server.Callback(-1, oversized.Address), "callback's result");
                            pending++;
                        } else {
                            Send(server, next++, 1);
                            expected.Add(pending);
                            pending = 0;
                        }
                    }
                    int given = 0;
                    foreach (int drops in expected) given += drops;
                    Equal(dropped + reported + given + pending, server.DroppedCount(),
                          "the drop count after " + script);
                    for (int i = 0; i < expected.Count; i += arrays.Records) {
                        Equal(0, arrays.Read(server), "status");
                        True(arrays.Records > 0, "a read of " + script + " took nothing");
                        for (int k = 0; k < arrays.Records; k++) {
                            int n = first + i + k;
                            Equal(RecordFor(n).Tag, arrays.Tags[k], "tag of record " + n);
                            Equal(expected[i + k], arrays.DroppedBefore[k],
                                  "packets dropped before record " + n + " of " + script);
                            reported += arrays.DroppedBefore[k];
                        }
                    }
                    Equal(0, server.BufferCount(), "records left after " + script);
                    // What was given, and what waits for a record, make up the count.
                    Equal(server.DroppedCount() - dropped, reported + pending, "drops given and waiting after " + script);
                }
                Equal(0, pending, "drops after the last record");
            } finally {
                server.BufferLimit = 0;
            }
        }
    }

    static void StreamThroughReadRecordsIterator() {
        using (Server server = OpenForRecords()) {
            // Arrays that start smaller than many records: they grow as the records come.
            Stream(server, 3000, received => {
                int taken = 0;
                foreach (Record record in server.ReadRecords(0, 7, 2, 40)) {
                    CheckWholeRecord(received + taken, record);
                    taken++;
                }
                return taken;
            });
        }
    }

    static void ReadRecordsIteratorGrows() {
        using (Server server = OpenForRecords()) {
            Send(server, 0, 12);  // up to 3 blocks and 82 samples
            int n = 0;
            foreach (Record record in server.ReadRecords(0, 1, 0, 0)) CheckWholeRecord(n++, record);
            Equal(12, n, "records read by arrays that start empty");
            Throws<ArgumentOutOfRangeException>(() => server.ReadRecords(0, 0), "no room for a record");
            Throws<ArgumentOutOfRangeException>(() => server.ReadRecords(0, 1, -1), "negative block capacity");
            Throws<ArgumentOutOfRangeException>(() => server.ReadRecords(0, 1, 1, -1), "negative sample capacity");
        }
    }

    static void ServerVersion() {
        using (Server server = OpenForRecords()) {
            Equal(typeof(Server).Assembly.GetName().Version.ToString(3), server.Version.ToString(3),
                  "the module's version");
        }
    }

    // --- the documented host loop, against data sources on their own threads ---

    static volatile bool running;

    static void DocumentedLoop(Server server, Action<int, int, int> OnRecord,
                               Action<double, double, int, double[], int> OnBlock) {
        // The host loop of the client's opening comment, exactly as it is there:
        var tags = new int[256]; var blockCounts = new int[256]; var droppedBefore = new int[256];
        var headerA = new double[1024]; var headerB = new double[1024]; var sampleCounts = new int[1024];
        var samples = new double[1 << 20];                       // sized once, grown for a record too large
        while (running) {
            int records, blocks, written;                        // waits up to 100 ms for a first record
            int status = server.ReadRecords(tags, blockCounts, droppedBefore, headerA, headerB, sampleCounts,
                                            samples, out records, out blocks, out written, 100);
            if (status == Server.ErrRecordTooLarge) {            // nothing taken: the oldest record alone
                Array.Resize(ref headerA, Math.Max(blocks, headerA.Length));   // needs blocks and written
                Array.Resize(ref headerB, headerA.Length);
                Array.Resize(ref sampleCounts, headerA.Length);
                Array.Resize(ref samples, Math.Max(written, samples.Length));
                continue;
            }
            for (int i = 0, j = 0, s = 0; i < records; i++) {    // record i: its blocks from j, samples from s
                OnRecord(tags[i], blockCounts[i], droppedBefore[i]); // droppedBefore: packets lost just before it
                for (int end = j + blockCounts[i]; j < end; j++) {   // sampleCounts -1: a null block pointer
                    OnBlock(headerA[j], headerB[j], sampleCounts[j], samples, s);
                    s += Math.Max(sampleCounts[j], 0);
                }
            }
        }
        // (end of the host loop)
    }

    // Record k of data source p: 0 to 5 blocks of up to 399 samples, null pointers, null and
    // empty sample arrays among them, distinct headers for every block; with `large`, now and
    // then a record of more samples or more blocks than the loop's arrays start with.
    static BlockData[] SourceRecord(int p, int k, bool large) {
        uint h = (uint)(p * 7919 + k) * 2654435761u;
        h ^= h >> 15;
        int blocks = (int)(h % 6);
        if (large && k % 100 == 37) {
            return new[] { new BlockData(Header(p, k, 0), h, SourceSamples(p, k, 0, (1 << 20) + 1 + (int)(h % 5000))) };
        }
        if (large && k % 100 == 71) blocks = 1024 + 1 + (int)(h % 100);
        var record = new BlockData[blocks];
        for (int b = 0; b < blocks; b++) {
            switch ((h >> ((b % 10) * 3)) & 7) {
            case 0: record[b] = null; break;
            case 1: record[b] = new BlockData(Header(p, k, b), h ^ (uint)b, null); break;
            case 2: record[b] = new BlockData(Header(p, k, b), h ^ (uint)b, new float[0]); break;
            default:
                int count = blocks > 5 ? b % 3 : (int)((h >> (b * 5)) % 400);
                record[b] = new BlockData(Header(p, k, b), h ^ (uint)b, SourceSamples(p, k, b, count));
                break;
            }
        }
        return record;
    }

    static uint Header(int p, int k, int b) {
        return (k % 2 == 0 ? 0x80000000u : 0u) | (uint)(p << 28) | (uint)(k << 11) | (uint)b;
    }

    // Multiples of 0.5 within a float's exact range, and a different one at every position.
    static float[] SourceSamples(int p, int k, int b, int count) {
        var samples = new float[count];
        int start = p * 1000003 + k * 131 + b * 17;
        for (int i = 0; i < count; i++) samples[i] = ((start + i) % 65536) * 0.5f - 1000f;
        return samples;
    }

    // Tags tell the data source and its record apart; odd records' are negative.
    static int SourceTag(int p, int k) { return (k % 2 == 0 ? 1 : -1) * ((p + 1) * 100000 + k); }

    static void SendSource(Server server, int p, int count, bool large, Func<int, int> dropsBefore,
                           Packet oversized) {
        StreamDataCallback callback = server.Callback;
        for (int k = 0; k < count; k++) {
            for (int d = 0; d < dropsBefore(k); d++) Equal(0, callback(-1, oversized.Address), "callback's result");
            using (var packet = new Packet(SourceRecord(p, k, large))) {
                Equal(0, callback(SourceTag(p, k), packet.Address), "callback's result");
            }
        }
    }

    // What the host loop hands over, checked as it comes: each source's records in its order,
    // each whole, every block and sample, the drops where they happened.
    sealed class SourceCheck {
        readonly int[] next;
        readonly int perSource, total;
        readonly bool large;
        readonly Func<int, int> dropsBefore;
        BlockData[] current;
        string record;
        int block, received;
        // The largest record seen, to show that some needed more than the loop's arrays hold.
        public int MostBlocks, MostSamples;
        int samples;

        public SourceCheck(int sources, int perSource, bool large, Func<int, int> dropsBefore) {
            next = new int[sources];
            this.perSource = perSource;
            total = sources * perSource;
            this.large = large;
            this.dropsBefore = dropsBefore;
        }

        public void OnRecord(int tag, int blockCount, int droppedBefore) {
            Finished();
            int p = Math.Abs(tag) / 100000 - 1;
            True(p >= 0 && p < next.Length, "a record of no source: tag " + tag);
            int k = next[p];
            True(k < perSource, "a record past the last of source " + p + ": tag " + tag);
            record = "record " + k + " of source " + p;
            Equal(SourceTag(p, k), tag, "tag of the next record of source " + p);
            next[p]++;
            current = SourceRecord(p, k, large);
            block = 0;
            samples = 0;
            MostBlocks = Math.Max(MostBlocks, blockCount);
            Equal(current.Length, blockCount, "blocks of " + record);
            Equal(dropsBefore(k), droppedBefore, "packets dropped before " + record);
            if (++received == total) running = false;
        }

        public void OnBlock(double a, double b, int count, double[] samples, int offset) {
            True(current != null && block < current.Length, "a block beyond the record's, after " + record);
            CheckBlock("block " + block + " of " + record, current[block], a, b, count, samples, offset);
            this.samples += Math.Max(count, 0);
            MostSamples = Math.Max(MostSamples, this.samples);
            block++;
        }

        void Finished() {
            if (current != null) Equal(current.Length, block, "blocks handed over of " + record);
        }

        public void Complete() {
            Finished();
            Equal(total, received, "records received");
            for (int p = 0; p < next.Length; p++) Equal(perSource, next[p], "records of source " + p);
        }
    }

    // Runs the documented loop while `sources` threads send; the loop ends once every record came,
    // or when records the sources sent never come.
    static SourceCheck RunDocumentedLoop(Server server, int sources, int perSource, bool large,
                                         Func<int, int> dropsBefore) {
        var check = new SourceCheck(sources, perSource, large, dropsBefore);
        var failures = new List<Exception>();
        var threads = new List<Thread>();
        using (var oversized = new Packet(new BlockData(1, 2, new float[300000])))
        using (var ended = new ManualResetEvent(false)) {
            for (int p = 0; p < sources; p++) {
                int source = p;
                threads.Add(new Thread(() => {
                    try {
                        SendSource(server, source, perSource, large, dropsBefore, oversized);
                    } catch (Exception e) {
                        lock (failures) failures.Add(e);
                    }
                }));
            }
            var watchdog = new Thread(() => {
                foreach (Thread thread in threads) thread.Join();
                // Records lost at the end would keep the loop reading for good.
                if (!ended.WaitOne(60000)) running = false;
            });
            running = true;
            foreach (Thread thread in threads) thread.Start();
            watchdog.Start();
            try {
                DocumentedLoop(server, check.OnRecord, check.OnBlock);
            } finally {
                running = false;
                ended.Set();
                watchdog.Join();
            }
        }
        if (failures.Count > 0) throw failures[0];
        check.Complete();
        Equal(0, server.BufferCount(), "records left");
        return check;
    }

    static void DocumentedLoopWithLiveSources() {
        using (Server server = OpenForRecords()) {
            int dropped = server.DroppedCount();
            SourceCheck check = RunDocumentedLoop(server, 3, 300, true, k => 0);
            Equal(dropped, server.DroppedCount(), "packets dropped");
            True(check.MostBlocks > 1024, "no record had more blocks than the loop's arrays: " + check.MostBlocks);
            True(check.MostSamples > 1 << 20, "no record had more samples than the loop's arrays: " + check.MostSamples);
        }
    }

    static void DocumentedLoopReportsGaps() {
        using (Server server = OpenForRecords()) {
            try {
                server.BufferLimit = 1;
                int dropped = server.DroppedCount();
                Func<int, int> dropsBefore = k => k % 7 == 3 ? k % 3 + 1 : 0;
                RunDocumentedLoop(server, 1, 50, false, dropsBefore);
                int sent = 0;
                for (int k = 0; k < 50; k++) sent += dropsBefore(k);
                Equal(sent, server.DroppedCount() - dropped, "packets dropped");
            } finally {
                server.BufferLimit = 0;
            }
        }
    }

    // The loop the client's opening comment teaches is the one these tests run.
    static void DocumentedLoopIsTheComments() {
        string root = System.IO.Path.GetDirectoryName(System.IO.Path.GetDirectoryName(System.IO.Path.GetFullPath(exportTablePath)));
        string[] tests = System.IO.File.ReadAllLines(System.IO.Path.Combine(root, "dotnet", "tests", "ServerTests.cs"));
        string[] client = System.IO.File.ReadAllLines(System.IO.Path.Combine(root, "dotnet", "QuorlanStreamingServer.cs.in"));
        int start = Array.FindIndex(tests, line => line.Contains("// The host loop of the client's opening comment")) + 1;
        int end = Array.FindIndex(tests, line => line.Contains("// (end of the host loop)"));
        True(start > 0 && end > start, "the host loop in ServerTests.cs");
        var loop = new List<string>();
        for (int i = start; i < end; i++) loop.Add(tests[i]);
        var comment = new List<string>();
        foreach (string line in client) {
            if (!line.StartsWith("//")) break;
            comment.Add(line.Substring(2));
        }
        string first = loop[0].Trim();
        int at = comment.FindIndex(line => line.Trim() == first);
        True(at >= 0, "the client's opening comment has the loop's first line: " + first);
        True(at + loop.Count <= comment.Count, "the client's opening comment has the whole loop");
        Equal(string.Join("\n", Dedent(loop)), string.Join("\n", Dedent(comment.GetRange(at, loop.Count))),
              "the host loop in the client's opening comment");
    }

    static List<string> Dedent(List<string> lines) {
        int indent = int.MaxValue;
        foreach (string line in lines) {
            if (line.Trim().Length > 0) indent = Math.Min(indent, line.Length - line.TrimStart().Length);
        }
        return lines.ConvertAll(line => line.Length >= indent ? line.Substring(indent).TrimEnd() : line.Trim());
    }

    static void AfterDispose() {
        // The older module, loaded by nobody else: Dispose really unmaps it.
        var server = new Server(olderModulePath);
        server.Dispose();
        var calls = new Action[] {
            () => server.BufferCount(), () => server.BufferSampleCount(), () => server.DroppedCount(),
            () => server.NextRecordSampleCount(), () => server.CallbackAddress.GetHashCode(),
            () => server.Read(), () => server.Wait(1, 0), () => server.ReadRecords(),
            () => server.Version.GetHashCode(),
        };
        foreach (Action call in calls) Throws<ObjectDisposedException>(call, "a call after Dispose");
        server.Dispose();  // twice is harmless
    }
}
