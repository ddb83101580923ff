// The service's host-line page: its controller window.VarnowHostLine answers the commands.
window.__hostvrnMakeBridge && window.__hostvrnMakeBridge(() => window.VarnowHostLine, {
    prepare: 'prepare',
    discover: 'discover',
    connect: 'connect',
    disconnect: 'disconnect',
    input: 'selectInput',
    inputByName: 'selectInputByName',
    output: 'selectOutput',
    outputByName: 'selectOutputByName',
    volume: 'setVolume',
    program: 'setProgram',
    mute: 'setMuted',
    testMicrophone: 'testMicrophone',
    testSpeaker: 'testSpeaker',
    stopAndPlayback: 'stopAndPlayback',
    refreshProgram: 'refreshProgram',
});
