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
            var cases = new[] {
                new { Function = "GetBufferSampleCount", Call = (Action)(() => server.BufferSampleCount()) },
                new { Function = "GetBufferSampleCount", Call = (Action)(() => server.Read()) },
                new { Function = "GetDroppedCount", Call = (Action)(() => server.DroppedCount()) },
                new { Function = "GetNextRecordSampleCount", Call = (Action)(() => server.NextRecordSampleCount()) },
                new { Function = "GetNextRecordSampleCount", Call = (Action)(() => server.Records().GetEnumerator().MoveNext()) },
                new { Function = "WaitForBufferCount", Call = (Action)(() => server.Wait(1, 0)) },
                new { Function = "SetBufferLimit", Call = (Action)(() => server.BufferLimit.GetHashCode()) },
                new { Function = "SetBufferLimit", Call = (Action)(() => server.BufferLimit = 1) },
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

    static void AfterDispose() {
        // The older module, loaded by nobody else: Dispose really unmaps it.
        var server = new Server(olderModulePath);
        server.Dispose();
        var calls = new Action[] {
            () => server.BufferCount(), () => server.BufferSampleCount(), () => server.DroppedCount(),
            () => server.NextRecordSampleCount(), () => server.CallbackAddress.GetHashCode(),
            () => server.Read(), () => server.Wait(1, 0),
        };
        foreach (Action call in calls) Throws<ObjectDisposedException>(call, "a call after Dispose");
        server.Dispose();  // twice is harmless
    }
}
